#include "store/sqlite_schema.h"

#include <sqlite3.h>

#include "store/sqlite_db.h"

// Column order is part of the file format: readers of whole stocks rows read by position.
const char* const kSqliteSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS stocks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    symbol TEXT UNIQUE,
    name TEXT,
    current_price REAL,
    change REAL,
    change_percent REAL,
    market_cap TEXT,
    pe_ratio REAL,
    roe REAL,
    debt_ratio REAL,
    update_time TEXT
);
CREATE TABLE IF NOT EXISTS klines (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    symbol TEXT,
    date TEXT,
    open REAL,
    high REAL,
    low REAL,
    close REAL,
    volume INTEGER,
    FOREIGN KEY(symbol) REFERENCES stocks(symbol)
);
CREATE TABLE IF NOT EXISTS indicators (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    symbol TEXT,
    date TEXT,
    rsi REAL,
    macd REAL,
    macd_signal REAL,
    ma5 REAL,
    ma10 REAL,
    ma20 REAL,
    update_time TEXT,
    FOREIGN KEY(symbol) REFERENCES stocks(symbol)
);
CREATE TABLE IF NOT EXISTS financials (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    symbol TEXT UNIQUE,
    revenue REAL,
    profit REAL,
    roe REAL,
    debt_to_equity REAL,
    update_time TEXT
);
)sql";

// The history lookups read the newest rows of one symbol; without these they scan and sort
// the whole table on every request.
constexpr const char* kIndexStatements[] = {
    "CREATE INDEX IF NOT EXISTS idx_klines_symbol_date ON klines(symbol, date);",
    "CREATE INDEX IF NOT EXISTS idx_indicators_symbol_date ON indicators(symbol, date);",
};

StoreStatus createSqliteSchema(SqliteWriteSession& session) {
  if (StoreStatus status = session.exec(kSqliteSchemaScript); !status.ok()) return status;
  // Only speed depends on the indexes, so a database that cannot take one (opened
  // read-only, a history table replaced by a view) is still served as before without it.
  for (const char* index : kIndexStatements) (void)session.exec(index);
  return {};
}

StoreStatus createSqliteSchema() {
  SqliteWriteSession session;
  return createSqliteSchema(session);
}

namespace {

// Not in the schema script: a file the classic mode opens stays as it always was.
constexpr const char* kCreateMarketSeedTable =
    "CREATE TABLE IF NOT EXISTS market_seed (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "seed INTEGER NOT NULL)";
constexpr const char* kFindMarketSeedTable =
    "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'market_seed'";
constexpr const char* kInsertMarketSeed =
    "INSERT OR IGNORE INTO market_seed (id, seed) VALUES (1, ?) RETURNING seed";
constexpr const char* kReadMarketSeed = "SELECT seed FROM market_seed WHERE id = 1";

// Steps st once: row says whether it gave a row, whose first column is then in value.
StoreStatus stepOnce(SqliteStatement st, bool& row, std::int64_t* value = nullptr) {
  if (!st) return StoreStatus::failed(st.error());
  const SqliteStep step = st.step();
  if (step == SqliteStep::Error) return StoreStatus::failed(st.error());
  row = step == SqliteStep::Row;
  if (row && value != nullptr) *value = sqlite3_column_int64(st.handle(), 0);
  return {};
}

// A read-only file can only tell: kept stays empty when it has no seed.
StoreStatus readSqliteMarketSeed(SqliteWriteSession& session,
                                 std::optional<KeptMarketSeed>& kept) {
  bool found = false;
  if (StoreStatus status = stepOnce(session.prepare(kFindMarketSeedTable), found);
      !status.ok() || !found) {
    return status;
  }
  std::int64_t seed = 0;
  if (StoreStatus status = stepOnce(session.prepare(kReadMarketSeed), found, &seed);
      !status.ok() || !found) {
    return status;
  }
  kept = KeptMarketSeed{.Seed = static_cast<std::uint64_t>(seed), .Drawn = false};
  return {};
}

}  // namespace

StoreStatus keepSqliteMarketSeed(SqliteWriteSession& session, std::uint64_t drawn,
                                 std::optional<KeptMarketSeed>& kept) {
  kept.reset();
  bool readOnly = false;
  {
    const SqliteStatement probe = session.prepare(kFindMarketSeedTable);
    if (!probe) return StoreStatus::failed(probe.error());
    // A file or mount it can't write: the engine has opened it for reading alone.
    readOnly = sqlite3_db_readonly(sqlite3_db_handle(probe.handle()), "main") == 1;
  }
  if (readOnly) return readSqliteMarketSeed(session, kept);
  // IMMEDIATE: the write lock first, waited for like any other. A deferred transaction would
  // begin as a read (CREATE TABLE IF NOT EXISTS writes nothing once the table is there), and
  // one whose snapshot another process's commit had overtaken could not become a write.
  if (StoreStatus status = session.exec("BEGIN IMMEDIATE"); !status.ok()) return status;
  auto fail = [&](StoreStatus status) {
    (void)session.exec("ROLLBACK");
    return status;
  };
  if (StoreStatus status = session.exec(kCreateMarketSeedTable); !status.ok()) return fail(status);
  bool inserted = false;
  std::int64_t seed = 0;
  {
    SqliteStatement insert = session.prepare(kInsertMarketSeed);
    if (insert) insert.bind(1, static_cast<std::int64_t>(drawn));
    if (StoreStatus status = stepOnce(std::move(insert), inserted, &seed); !status.ok()) {
      return fail(status);
    }
  }
  bool found = inserted;
  if (!inserted) {
    if (StoreStatus status = stepOnce(session.prepare(kReadMarketSeed), found, &seed);
        !status.ok()) {
      return fail(status);
    }
  }
  if (!found) return fail(StoreStatus::failed("market_seed: no row after its insert"));
  if (StoreStatus status = session.exec("COMMIT"); !status.ok()) return fail(status);
  kept = KeptMarketSeed{.Seed = static_cast<std::uint64_t>(seed), .Drawn = inserted};
  return {};
}

StoreStatus keepSqliteMarketSeed(std::uint64_t drawn, std::optional<KeptMarketSeed>& kept) {
  SqliteWriteSession session;
  return keepSqliteMarketSeed(session, drawn, kept);
}
