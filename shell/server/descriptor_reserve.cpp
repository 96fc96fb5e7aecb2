/*
 * Works from the soft open-file limit, asking the kernel on each call, so a limit changed at run
 * time counts at once.
 */
#include "shell/server/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>

int descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > INT_MAX) return INT_MAX;
  return static_cast<int>(limit.rlim_cur);
}

bool inDescriptorReserve(int fd, int limit) { return fd >= limit - kDescriptorReserve; }

int duplicateBelowReserve(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return -1;
  if (inDescriptorReserve(copy, descriptorLimit())) {
    ::close(copy);
    return -1;
  }
  return copy;
}

std::size_t streamDescriptorRoom() {
  const int mainPort = descriptorLimit() - kDescriptorReserve;
  // A limit of 1024 leaves 768, so 384 streams; at 258 or less the answer stays 1 and never turns
  // negative.
  return mainPort > 2 ? static_cast<std::size_t>(mainPort / 2) : 1;
}
