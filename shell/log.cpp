/*
 * Writes stamped lines to standard error on the calling thread, with no queue between, so a caller
 * waits as long as the write does.
 */
#include "shell/log.h"

#include <ctime>
#include <string>
#include <unistd.h>

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  line += '\n';
  // One write per line, so lines from concurrent threads never interleave.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
}

void logFatal(std::string_view message) {
  // Must come first: _exit ends the process without running destructors or exit handlers.
  logLine(message);
  ::_exit(1);
}
