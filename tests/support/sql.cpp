/*
 * Runs a test's SQL on the backend its TestDb names: a non-empty conninfo goes to PostgreSQL
 * through the pg_client helpers, anything else to the SQLite file. Each SQLite call opens a
 * connection and closes it before returning, so no state carries over between calls. Failures go
 * through ADD_FAILURE, which lets the test continue, so callers still get a result, possibly empty
 * or partial.
 */
#include "tests/support/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <variant>

#include "tests/support/pg_client.h"

namespace {

sqlite3* openFile(const std::filesystem::path& db) {
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  // Waits up to 10 s for a lock another connection holds, instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(handle, 10000);
  return handle;
}

}  // namespace

void execSql(const TestDb& db, const std::string& sql) {
  if (!db.conninfo.empty()) {
    if (auto error = pgExec(db.conninfo, sql)) ADD_FAILURE() << "SQL failed: " << *error << "\n" << sql;
    return;
  }
  sqlite3* handle = openFile(db.file);
  char* error = nullptr;
  // Stops at the first failing statement; earlier ones stay committed unless the script opened a
  // transaction.
  if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << "SQL failed: " << (error ? error : "?") << "\n" << sql;
    sqlite3_free(error);
  }
  sqlite3_close(handle);
}

std::vector<std::vector<std::string>> querySql(const TestDb& db, const std::string& sql) {
  if (!db.conninfo.empty()) {
    auto rows = pgQuery(db.conninfo, sql);
    if (auto* error = std::get_if<std::string>(&rows)) {
      ADD_FAILURE() << "SQL failed: " << *error << "\n" << sql;
      return {};
    }
    return std::get<SqlRows>(std::move(rows));
  }
  std::vector<std::vector<std::string>> rows;
  sqlite3* handle = openFile(db.file);
  sqlite3_stmt* stmt = nullptr;
  // Compiles only the first statement in sql, unlike execSql.
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "SQL failed: " << sqlite3_errmsg(handle) << "\n" << sql;
    sqlite3_close(handle);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The explicit length keeps text with embedded NUL bytes whole.
      row.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, i)) : "NULL");
    }
  }
  // The message must be read before finalize and close.
  if (rc != SQLITE_DONE) ADD_FAILURE() << "SQL failed: " << sqlite3_errmsg(handle) << "\n" << sql;
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

std::int64_t countRows(const TestDb& db, const std::string& table) {
  auto rows = querySql(db, "SELECT count(*) FROM " + table);
  // count(*) always yields a row, so no rows means failure: -1, distinct from an empty table's 0.
  return rows.empty() ? -1 : std::stoll(rows[0][0]);
}

std::string stockRow(const std::string& symbol, const std::string& name, const std::string& price,
                     const std::string& changePercent, const std::string& updateTime) {
  // Values are spliced in unescaped, so a quote in symbol or name must arrive doubled.
  return "INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, "
         "pe_ratio, roe, debt_ratio, update_time) VALUES ('" +
         symbol + "', '" + name + "', " + price + ", -1.25, " + changePercent +
         ", '$417B', 20, 15, 40, '" + updateTime + "');";
}
