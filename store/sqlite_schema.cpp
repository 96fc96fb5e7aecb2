#include "store/sqlite_schema.h"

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
