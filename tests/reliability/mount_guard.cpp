/*
 * Each factory returns a guard that records a failed mount in error_, while mounted_ alone decides
 * whether the destructor unmounts, so one guard can hold both a mount and an error.
 */
#include "tests/reliability/mount_guard.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Reads errno, so it must run right after the failed call, before another one overwrites it.
std::string why(const char* what) {
  std::string text = std::string(what) + ": " + std::strerror(errno);
  if (::geteuid() != 0) text += " (not root)";
  return text;
}

}  // namespace

MountGuard MountGuard::tmpfs(const std::filesystem::path& dir, const std::string& size) {
  MountGuard guard(dir);
  const std::string options = "size=" + size + ",mode=0755";
  guard.mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!guard.mounted_) guard.error_ = why("mount tmpfs");
  return guard;
}

MountGuard MountGuard::readOnly(const std::filesystem::path& dir) {
  MountGuard guard(dir);
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    guard.error_ = why("bind mount");
    return guard;
  }
  // Set before the remount: if that fails, ok() is false but the destructor still removes the bind
  // mount.
  guard.mounted_ = true;
  // A bind mount takes read-only only when remounted.
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    guard.error_ = why("remount read-only");
  }
  return guard;
}

// Clearing the source's mounted_ leaves one guard to unmount dir_.
MountGuard::MountGuard(MountGuard&& other) noexcept
    : dir_(std::move(other.dir_)),
      mounted_(std::exchange(other.mounted_, false)),
      error_(std::move(other.error_)) {}

MountGuard::~MountGuard() {
  // Detached, so a process that still has files open there doesn't keep it mounted.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

// Failure shows only in the result; error_ and ok() stay unchanged.
bool MountGuard::resize(const std::string& size) {
  const std::string options = "size=" + size;
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
}
