#include "store/sqlite_statements.h"

#include <string>

#include "store/query_columns.h"

namespace {

const std::string kStoreStockText =
    "INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, "
    "pe_ratio, roe, debt_ratio, update_time)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(symbol) DO UPDATE SET\n" +
    excludedAssignments(kStockUpsertReplacedFields);

}  // namespace

const char* const kSqliteListStocks = "SELECT * FROM stocks ORDER BY update_time DESC";
const char* const kSqliteSearchStocks =
    "SELECT symbol, name, current_price, change_percent "
    "FROM stocks WHERE symbol LIKE ? OR name LIKE ? "
    "ORDER BY current_price DESC";
const char* const kSqliteListKLines =
    "SELECT date, open, high, low, close, volume FROM klines "
    "WHERE symbol = ? ORDER BY date DESC LIMIT 100";
const char* const kSqliteListIndicators =
    "SELECT date, rsi, macd, macd_signal, ma5, ma10, ma20 "
    "FROM indicators WHERE symbol = ? ORDER BY date DESC LIMIT 100";
const char* const kSqliteFindStock = "SELECT * FROM stocks WHERE symbol = ?";
const char* const kSqliteFindFinancials =
    "SELECT revenue, profit, roe, debt_to_equity "
    "FROM financials WHERE symbol = ?";
const char* const kSqliteStoreStock = kStoreStockText.c_str();
const char* const kSqliteInsertKLine =
    "INSERT INTO klines (symbol, date, open, high, low, close, volume) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
const char* const kSqliteInsertIndicator =
    "INSERT INTO indicators (symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, update_time) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* const kSqlitePing = "SELECT 1 FROM stocks LIMIT 1";
