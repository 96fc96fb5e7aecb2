// File systems a test mounts over a directory (a tiny tmpfs for a full disk, a read-only bind),
// unmounted when the guard goes. Mounting needs root with CAP_SYS_ADMIN; error() says why it
// failed so the test can skip.
#pragma once

#include <filesystem>
#include <string>

class MountGuard {
 public:
  // A tmpfs of the given size ("256k") over dir, hiding what dir held.
  static MountGuard tmpfs(const std::filesystem::path& dir, const std::string& size);
  // dir, bound over itself read-only: the files stay, nothing can be written.
  static MountGuard readOnly(const std::filesystem::path& dir);

  MountGuard(MountGuard&& other) noexcept;
  MountGuard& operator=(MountGuard&&) = delete;
  ~MountGuard();

  // Mounted as asked; error() says why not.
  bool ok() const { return mounted_ && error_.empty(); }
  const std::string& error() const { return error_; }
  // Gives a mounted tmpfs another size; false when the kernel refuses.
  bool resize(const std::string& size);

 private:
  explicit MountGuard(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};
