// bench-floor DB SYMBOL COUNT: the floor under a refresh. Runs COUNT times, on DB (a copy of
// the service's database taken before its refreshes, so both start from the same pages), the
// refresh's 201 statements for SYMBOL in one transaction: one upsert into stocks, then 100
// inserts into klines and 100 into indicators dated today back 99 days, as the service
// writes them, with the engine's defaults. Prints "median_ms p99_ms per_second count".
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "refresh_days.h"
#include "samples.h"
#include "store/sqlite_statements.h"

namespace {

[[noreturn]] void fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    fail(db, "prepare");
  }
  return st;
}

void run(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) fail(db, "step");
  sqlite3_reset(st);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DB SYMBOL COUNT\n", argv[0]);
    return 2;
  }
  const char* symbol = argv[2];
  const int count = std::atoi(argv[3]);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    fail(db, argv[1]);
  }
  sqlite3_busy_timeout(db, 5000);

  sqlite3_stmt* upsert = prepare(db, kSqliteStoreStock);
  sqlite3_stmt* kline = prepare(db, kSqliteInsertKLine);
  sqlite3_stmt* indicator = prepare(db, kSqliteInsertIndicator);
  const std::vector<std::string> dates = lastDays(100);
  const char* now = "2026-12-20 10:00:00";
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> u(0, 1);

  using Clock = std::chrono::steady_clock;
  std::vector<double> millis;
  const auto start = Clock::now();
  for (int n = 0; n < count; ++n) {
    const auto t0 = Clock::now();
    const double price = 100 + n % 500;
    exec(db, "BEGIN IMMEDIATE");  // as the service opens its refresh
    sqlite3_bind_text(upsert, 1, symbol, -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert, 2, "Company", -1, SQLITE_STATIC);
    sqlite3_bind_double(upsert, 3, price);
    for (int i = 4; i <= 5; ++i) sqlite3_bind_double(upsert, i, u(random));
    sqlite3_bind_text(upsert, 6, "1.23T", -1, SQLITE_STATIC);
    for (int i = 7; i <= 9; ++i) sqlite3_bind_double(upsert, i, u(random));
    sqlite3_bind_text(upsert, 10, now, -1, SQLITE_STATIC);
    run(db, upsert);
    for (int day = 0; day < 100; ++day) {
      sqlite3_bind_text(kline, 1, symbol, -1, SQLITE_STATIC);
      sqlite3_bind_text(kline, 2, dates[day].c_str(), -1, SQLITE_STATIC);
      for (int i = 3; i <= 6; ++i) sqlite3_bind_double(kline, i, price + u(random));
      sqlite3_bind_int64(kline, 7, static_cast<sqlite3_int64>(u(random) * 1000000));
      run(db, kline);
    }
    for (int day = 0; day < 100; ++day) {
      sqlite3_bind_text(indicator, 1, symbol, -1, SQLITE_STATIC);
      sqlite3_bind_text(indicator, 2, dates[day].c_str(), -1, SQLITE_STATIC);
      for (int i = 3; i <= 8; ++i) sqlite3_bind_double(indicator, i, price + u(random));
      sqlite3_bind_text(indicator, 9, now, -1, SQLITE_STATIC);
      run(db, indicator);
    }
    exec(db, "COMMIT");
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(upsert);
  sqlite3_finalize(kline);
  sqlite3_finalize(indicator);
  sqlite3_close(db);

  std::sort(millis.begin(), millis.end());
  std::printf("%.3f %.3f %.1f %zu\n", quantile(millis, 0.5), quantile(millis, 0.99),
              static_cast<double>(millis.size()) / seconds, millis.size());
  return 0;
}
