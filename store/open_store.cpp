#include "store/open_store.h"

#include <cstdint>
#include <optional>
#include <random>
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
  if (!journal.ReadOnly.empty()) {
    logLine("⚠️ 数据库文件不可写, 只读打开 (" + journal.ReadOnly + "), 刷新将失败");
  }
  if (journal.Mode == "wal") return;
  std::string line = "⚠️ 数据库沿用 " + journal.Mode + " 日志模式, 未能切换到 WAL";
  if (!journal.Refusal.empty()) line += ": " + journal.Refusal;
  logLine(line);
}

// The seed this process took from the file at start (market mode without MARKET_SEED); set
// before serving, read by the reopen hook.
std::optional<std::uint64_t> gSqliteMarketSeed;

// A file put in place of the one that kept the process's seed gets it too, so that processes
// started on it later make the same market; one that keeps another seed is left with it.
void keepMarketSeedOnNewFile(SqliteWriteSession& session) {
  if (!gSqliteMarketSeed) return;
  std::optional<KeptMarketSeed> kept;
  if (StoreStatus status = keepSqliteMarketSeed(session, *gSqliteMarketSeed, kept); !status.ok()) {
    logLine("❌ 数据库文件已删除或替换, 市场模型种子未能存入: " + status.text());
  } else if (kept && kept->Seed != *gSqliteMarketSeed) {
    logLine("⚠️ 新数据库文件的市场模型种子为 " + std::to_string(kept->Seed) + ", 本进程沿用 " +
            std::to_string(*gSqliteMarketSeed));
  }
}

// The file at ./stock.db was deleted or replaced while serving and the connections have moved
// to the one there now: it gets the schema as at start, and the log says so.
void createSchemaOnNewFile(SqliteWriteSession& session) {
  if (StoreStatus status = createSqliteSchema(session); !status.ok()) {
    logLine("❌ 数据库文件已删除或替换, 建表失败: " + status.text());
    return;
  }
  keepMarketSeedOnNewFile(session);
  logLine("🔄 数据库文件已删除或替换, 已重新打开");
  logJournalModeUnlessWAL();
}

// A postgres:// or postgresql:// URI, or a libpq key=value string.
bool namesPostgres(std::string_view url) {
  return url.starts_with("postgres://") || url.starts_with("postgresql://") ||
         url.find('=') != std::string_view::npos;
}

// 64 bits from the system's entropy: processes of a fleet starting at once draw different
// seeds, and the database keeps whichever came first.
std::uint64_t drawMarketSeed() {
  std::random_device entropy;
  return (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
}

// Asked for (settings.marketSeed set): the seed keep found, or the start's failure naming
// where, when the database had none to give.
StoreStatus keepMarketSeed(const StoreSettings& settings,
                           StoreStatus (*keep)(std::uint64_t, std::optional<KeptMarketSeed>&),
                           const char* where) {
  if (settings.marketSeed == nullptr) return {};
  std::optional<KeptMarketSeed> kept;
  if (StoreStatus status = keep(drawMarketSeed(), kept); !status.ok()) return status;
  if (!kept) {
    return StoreStatus::failed(std::string("MARKET_SEED: required with SIMULATION=market on ") +
                               where + " that keeps no market seed (market_seed's row)");
  }
  *settings.marketSeed = *kept;
  return {};
}

StoreStatus openSqliteStore(const StoreSettings& settings) {
  if (StoreStatus status =
          openSqlite("./stock.db", settings.sqliteBusyMs.value_or(kBusyTimeoutMs));
      !status.ok()) {
    return status;
  }
  if (StoreStatus status = createSqliteSchema(); !status.ok()) return status;
  logJournalModeUnlessWAL();
  if (StoreStatus status =
          keepMarketSeed(settings, keepSqliteMarketSeed, "a read-only database file");
      !status.ok()) {
    return status;
  }
  if (settings.marketSeed != nullptr) gSqliteMarketSeed = settings.marketSeed->Seed;
  setSqliteReopenHook(createSchemaOnNewFile);
  useStore(kSqliteStore);
  return {};
}

}  // namespace

StoreStatus openStore(const std::string& url, const StoreSettings& settings) {
  if (url.empty()) return openSqliteStore(settings);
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
  if (StoreStatus status = keepMarketSeed(settings, keepPostgresMarketSeed, "a hot standby");
      !status.ok()) {
    return status;
  }
  // Serving opens connections of its own; the start-up one would sit idle for good.
  closePgStartupConnection();
  useStore(kPostgresStore);
  return {};
}
