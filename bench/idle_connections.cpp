// bench-idle PORT COUNT PATH HOLD_SECONDS: opens COUNT keep-alive connections, asks PATH once
// on each (so the server has served every connection), prints "ready N" and then holds
// them idle until killed or HOLD_SECONDS pass.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_http.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT COUNT PATH HOLD_SECONDS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const std::string path = argv[3];
  const int holdSeconds = std::atoi(argv[4]);

  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  std::string body;
  for (int i = 0; i < count; ++i) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
      std::fprintf(stderr, "connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    if (exchange(fd, path, body) != 200) {
      std::fprintf(stderr, "connection %d: no 200 answer\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("ready %zu\n", fds.size());
  std::fflush(stdout);
  ::sleep(static_cast<unsigned>(holdSeconds));
  for (int fd : fds) ::close(fd);
  return 0;
}
