#include "store/sqlite_statements.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "store/query_columns.h"

namespace {

// pick walks the dates down from the newest, each step the newest row below the last date, so
// that it jumps over the other rows of a date instead of reading them.
template <class R>
std::string byDate(std::string_view table, std::span<const Field<R>> columns, bool from,
                   bool to) {
  const std::string cols = columnList(columns);
  const std::string fromBound = from ? " AND date >= ?3" : "";
  const std::string toBound = to ? " AND date <= ?4" : "";
  std::string sql = "WITH RECURSIVE pick(n, " + cols + ") AS (\n";
  // The start row sits in a subquery because SQLite accepts no ORDER BY or LIMIT directly in an
  // arm of a UNION ALL. Numbered placeholders keep the upper bound at ?4 even when ?3 is absent.
  sql += "  SELECT * FROM (SELECT 1, " + cols + " FROM " + std::string(table) +
         " WHERE symbol = ?1 AND date IS NOT NULL" + fromBound + toBound +
         " ORDER BY date DESC, id DESC LIMIT 1)\n";
  sql += "  UNION ALL\n";
  // Only the lower bound is repeated, since each step goes below a date that already met the upper
  // one. With ids 5 and 9 on the 20th and 4 on the 19th, the start takes 9 and this step takes 4.
  // When no older date is left the subquery is NULL, the join yields nothing and the recursion
  // ends.
  sql += "  SELECT pick.n + 1, " + columnList(columns, "k.") + " FROM pick JOIN " +
         std::string(table) + " AS k ON k.id = (SELECT id FROM " + std::string(table) +
         " WHERE symbol = ?1 AND date < pick.date" + fromBound +
         " ORDER BY date DESC, id DESC LIMIT 1)\n";
  sql += "  WHERE pick.n < ?2\n";
  sql += ")\nSELECT " + cols + " FROM pick ORDER BY date DESC";
  return sql;
}

// The four texts of a table, by which bounds they take: [from][to].
template <class R>
std::array<std::array<std::string, 2>, 2> byDateTexts(std::string_view table,
                                                       std::span<const Field<R>> columns) {
  std::array<std::array<std::string, 2>, 2> texts;
  for (std::size_t from = 0; from < 2; ++from) {
    for (std::size_t to = 0; to < 2; ++to) {
      texts[from][to] = byDate(table, columns, from != 0, to != 0);
    }
  }
  return texts;
}

const auto kKLinesByDate = byDateTexts("klines", kKLineColumns);
const auto kIndicatorsByDate = byDateTexts("indicators", kIndicatorColumns);

// The conflict clause depends on the UNIQUE constraint on stocks.symbol in the schema.
const std::string kStoreStockText =
    "INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, "
    "pe_ratio, roe, debt_ratio, update_time)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(symbol) DO UPDATE SET\n" +
    excludedAssignments(kStockUpsertReplacedFields);

const std::string kStoreFinancialsText =
    "INSERT INTO financials (symbol, revenue, profit, roe, debt_to_equity, update_time)\n"
    "VALUES (?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(symbol) DO UPDATE SET\n" +
    excludedAssignments(kFinancialsReplacedFields);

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
const char* sqliteKLinesByDate(bool from, bool to) { return kKLinesByDate[from][to].c_str(); }
const char* sqliteIndicatorsByDate(bool from, bool to) {
  return kIndicatorsByDate[from][to].c_str();
}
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
const char* const kSqliteDeleteKLines =
    "DELETE FROM klines WHERE symbol = ?1 AND (?2 = '' OR date >= ?2)";
const char* const kSqliteDeleteIndicators =
    "DELETE FROM indicators WHERE symbol = ?1 AND (?2 = '' OR date >= ?2)";
const char* const kSqliteStoreFinancials = kStoreFinancialsText.c_str();
const char* const kSqlitePing = "SELECT 1 FROM stocks LIMIT 1";
