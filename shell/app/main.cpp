// The service's entry point: `stock-dashboard --version` prints the version and exits, any
// other start serves (other arguments are ignored).
#include <csignal>
#include <cstdio>
#include <string_view>

#include "shell/app/startup.h"
#include "simulator/random.h"

namespace {

bool asksForVersion(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--version") return true;
  return false;
}

// Fails (1) when the line can't be written, a full disk or a closed pipe, so a script that
// reads the version never takes an empty answer for one.
int printVersion() {
  const bool written = std::printf("stock-dashboard %s\n", STOCK_DASHBOARD_VERSION) > 0;
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything writes: a write to a pipe whose reader has gone (standard error, the
  // version's standard output) fails with EPIPE and is handled, rather than ending the
  // process. Sockets send with MSG_NOSIGNAL anyway.
  std::signal(SIGPIPE, SIG_IGN);
  // Before the generators, the database and the listener: asking for the version opens
  // nothing and touches no file.
  if (asksForVersion(argc, argv)) return printVersion();
  // Before anything else, so no draw can come from an unseeded generator.
  seedGenerators();
  runService();
}
