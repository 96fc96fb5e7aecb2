/*
 * Compares the rows in a database with the refreshes a test saw answered. rowsBySymbol() merges
 * the counts of three tables into one map, which expectExactlyTheAnsweredRefreshes() holds against
 * the caller's tally; isSuccess() tells whether an answer belongs in such a tally. Only
 * seedManyStocks() writes to the database.
 */
#include "tests/reliability/store_checks.h"

#include <gtest/gtest.h>

#include "tests/support/json.h"
#include "tests/support/sql.h"

namespace fs = std::filesystem;

std::string integrity(const fs::path& db) {
  const auto rows = querySql(db, "PRAGMA integrity_check");
  // A lone problem also comes as one row, so its text is returned; several become a count, such as
  // "3 problems".
  return rows.size() == 1 ? rows[0][0] : std::to_string(rows.size()) + " problems";
}

std::map<std::string, SymbolRows> rowsBySymbol(const fs::path& db) {
  std::map<std::string, SymbolRows> rows;
  for (const auto& r : querySql(db, "SELECT symbol, count(*) FROM stocks GROUP BY symbol")) {
    // Indexing creates the entry, so a symbol found in just one table still appears, with zeros
    // for the others.
    rows[r[0]].stocks = std::stoll(r[1]);
  }
  for (const auto& r : querySql(db, "SELECT symbol, count(*) FROM klines GROUP BY symbol")) {
    rows[r[0]].klines = std::stoll(r[1]);
  }
  for (const auto& r : querySql(db, "SELECT symbol, count(*) FROM indicators GROUP BY symbol")) {
    rows[r[0]].indicators = std::stoll(r[1]);
  }
  return rows;
}

void expectExactlyTheAnsweredRefreshes(const fs::path& db, const std::map<std::string, int>& ok,
                                       const std::set<std::string>& unchecked) {
  auto rows = rowsBySymbol(db);
  for (const std::string& symbol : unchecked) rows.erase(symbol);
  for (const auto& [symbol, n] : ok) rows[symbol];  // absent ones count as zero rows
  for (const auto& [symbol, r] : rows) {
    SCOPED_TRACE(symbol);
    const auto it = ok.find(symbol);
    // A symbol with rows but no entry in ok counts as 0 answered, so anything a failed refresh
    // left behind fails the checks below.
    const int answered = it == ok.end() ? 0 : it->second;
    EXPECT_EQ(r.klines, 100 * answered);
    EXPECT_EQ(r.indicators, 100 * answered);
    EXPECT_EQ(r.stocks, answered > 0 ? 1 : 0);
  }
}

bool isSuccess(const HttpReply& r, const std::string& symbol) {
  if (r.status != 200) return false;
  const auto v = parseJson(r.body);
  return v.is_object() && v.as_object().size() == 4 && v.at("message") == "数据刷新成功" &&
         v.at("symbol") == symbol.c_str();
}

void seedManyStocks(const TestDb& db, const std::string& prefix, int count) {
  // The recursive query numbers the rows from 1: with a count of 3 the prices are 101.25, 102.25
  // and 103.25. A count of 0 still inserts one row, because the starting SELECT runs regardless.
  execSql(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(count) + R"sql()
INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, pe_ratio,
                    roe, debt_ratio, update_time)
SELECT ')sql" + prefix + R"sql(' || i, 'A company whose name is long enough ' || i, 100.25 + i,
       -1.5, 0.75, '$417B', 21.5, 15.25, 48.5, '2026-12-20 10:00:00' FROM n;
)sql");
}
