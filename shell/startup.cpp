#include "shell/startup.h"

#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "shell/log.h"
#include "shell/route_table.h"
#include "shell/server.h"
#include "store/db.h"
#include "store/schema.h"

namespace {

// Every connection holds a descriptor, and the usual soft limit of 1024 would stall accepting
// long before the machine runs short; the hard limit is what the administrator allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Where the file can't take WAL (a read-only file or folder), it is served in its own mode.
void logJournalModeUnlessWAL() {
  const JournalMode journal = journalMode();
  if (journal.Mode == "wal") return;
  std::string line = "⚠️ 数据库沿用 " + journal.Mode + " 日志模式, 未能切换到 WAL";
  if (!journal.Refusal.empty()) line += ": " + journal.Refusal;
  logLine(line);
}

}  // namespace

void runService() {
  raiseDescriptorLimit();
  if (auto error = openDB("./stock.db")) logFatal(*error);
  if (auto error = initDB()) logFatal(*error);
  logJournalModeUnlessWAL();
  logLine("✅ 数据库初始化成功");

  const std::span<const Route> routes = routeTable();
  const char* env = std::getenv("PORT");
  const std::string port = env != nullptr && *env != '\0' ? env : "8080";
  logLine("🚀 服务器启动: http://localhost:" + port);
  logFatal(serve(port, routes));
}
