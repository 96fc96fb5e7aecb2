#include "store/open_store.h"

#include <string_view>

#include "shell/http/log.h"
#include "store/backend.h"
#include "store/pg.h"
#include "store/pg_schema.h"
#include "store/sqlite_db.h"
#include "store/sqlite_schema.h"

namespace {

// Where the file can't take WAL (a read-only file or folder), it is served in its own mode.
void logJournalModeUnlessWAL() {
  const SqliteJournalMode journal = sqliteJournalMode();
  if (journal.Mode == "wal") return;
  std::string line = "⚠️ 数据库沿用 " + journal.Mode + " 日志模式, 未能切换到 WAL";
  if (!journal.Refusal.empty()) line += ": " + journal.Refusal;
  logLine(line);
}

// The file at ./stock.db was deleted or replaced while serving and the connections have moved
// to the one there now: it gets the schema as at start, and the log says so.
void createSchemaOnNewFile(SqliteWriteSession& session) {
  if (StoreStatus status = createSqliteSchema(session); !status.ok()) {
    logLine("❌ 数据库文件已删除或替换, 建表失败: " + status.text());
    return;
  }
  logLine("🔄 数据库文件已删除或替换, 已重新打开");
  logJournalModeUnlessWAL();
}

// A postgres:// or postgresql:// URI, or a libpq key=value string.
bool namesPostgres(std::string_view url) {
  return url.starts_with("postgres://") || url.starts_with("postgresql://") ||
         url.find('=') != std::string_view::npos;
}

StoreStatus openSqliteStore(std::optional<int> busyMs) {
  if (StoreStatus status = openSqlite("./stock.db", busyMs.value_or(kBusyTimeoutMs));
      !status.ok()) {
    return status;
  }
  if (StoreStatus status = createSqliteSchema(); !status.ok()) return status;
  logJournalModeUnlessWAL();
  setSqliteReopenHook(createSchemaOnNewFile);
  useStore(kSqliteStore);
  return {};
}

}  // namespace

StoreStatus openStore(const std::string& url, const StoreSettings& settings) {
  if (url.empty()) return openSqliteStore(settings.sqliteBusyMs);
  if (!namesPostgres(url)) {
    return StoreStatus::failed(
        "DATABASE_URL: not a postgres:// or postgresql:// URI or a key=value string");
  }
  PgOptions options = settings.postgresOptions();
  const PgTestLimits& limits = settings.postgresTestLimits;
  options.stalledAfter = limits.stalledAfter.value_or(options.stalledAfter);
  options.readerIdle = limits.readerIdle.value_or(options.readerIdle);
  options.writeDeadline = limits.writeDeadline.value_or(options.writeDeadline);
  options.commitDeadline = limits.commitDeadline.value_or(options.commitDeadline);
  if (StoreStatus status = openPostgres(url, options); !status.ok()) return status;
  if (StoreStatus status = createPostgresSchema(); !status.ok()) return status;
  // Serving opens connections of its own; the start-up one would sit idle for good.
  closePgStartupConnection();
  useStore(kPostgresStore);
  return {};
}
