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

// The file at ./stock.db was deleted or replaced while serving and the connections have moved
// to the one there now: it gets the schema as at start, and the log says so.
void createSchemaOnNewFile(WriteSession& session) {
  if (auto error = createSchema(session)) {
    logLine("❌ 数据库文件已删除或替换, 建表失败: " + *error);
    return;
  }
  logLine("🔄 数据库文件已删除或替换, 已重新打开");
  logJournalModeUnlessWAL();
}

}  // namespace

void runService() {
  raiseDescriptorLimit();
  if (auto error = openDB("./stock.db")) logFatal(*error);
  if (auto error = initDB()) logFatal(*error);
  logJournalModeUnlessWAL();
  setReopenHook(createSchemaOnNewFile);
  logLine("✅ 数据库初始化成功");

  const std::span<const Route> routes = routeTable();
  const char* env = std::getenv("PORT");
  const std::string port = env != nullptr && *env != '\0' ? env : "8080";
  logLine("🚀 服务器启动: http://localhost:" + port);
  logFatal(serve(port, routes));
}
