// bench-read-floor DB THREADS SECONDS: the floor under the three read endpoints. Each of
// THREADS threads opens its own connection, as the service's reading threads do (and with
// the same engine settings; the journal mode is the file's own, WAL as the service leaves
// it), and runs the list query of /api/stocks, then in a round of its own each the history
// query of /api/kline/AAPL and of /api/indicators/AAPL, reading every column of every row
// and nothing more: no HTTP, no JSON. Prints one line per query in that order,
// "per_second cpu_us", the second the process's CPU time per query (on a shared machine,
// steal makes wall time overstate it).
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <thread>
#include <vector>

#include "store/sqlite_statements.h"

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Queries per second over all threads for sql, run for the given time.
double rate(const char* path, const char* sql, int threads, double seconds) {
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      sqlite3* db = nullptr;
      sqlite3_stmt* st = nullptr;
      const bool opened =
          sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
          SQLITE_OK;
      // Before the first statement: threads opening a WAL file at once wait for each other
      // while the first sets up its -shm.
      if (opened) sqlite3_busy_timeout(db, 5000);
      if (!opened ||
          sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        failed = true;
        sqlite3_close(db);
        return;
      }
      if (sqlite3_bind_parameter_count(st) > 0) sqlite3_bind_text(st, 1, "AAPL", -1, SQLITE_STATIC);
      long done = 0;
      double sink = 0;
      while (std::chrono::steady_clock::now() < until) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          for (int c = 0; c < sqlite3_column_count(st); ++c) {
            if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
              sink += sqlite3_column_bytes(st, c) + *sqlite3_column_text(st, c);
            } else {
              sink += sqlite3_column_double(st, c);
            }
          }
        }
        sqlite3_reset(st);
        ++done;
      }
      total += done + (sink == 0.5 ? 1 : 0);  // keeps the reads from being optimised away
      sqlite3_finalize(st);
      sqlite3_close(db);
    });
  }
  for (auto& w : workers) w.join();
  if (failed) {
    std::fprintf(stderr, "cannot query %s\n", path);
    std::exit(1);
  }
  return static_cast<double>(total) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DB THREADS SECONDS\n", argv[0]);
    return 2;
  }
  // As the service does: the engine's allocation counters share one mutex among all threads.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  const int threads = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  for (const char* sql : {kSqliteListStocks, kSqliteListKLines, kSqliteListIndicators}) {
    const double c0 = cpuSeconds();
    const double perSecond = rate(argv[1], sql, threads, seconds);
    const double c1 = cpuSeconds();
    std::printf("%.0f %.1f\n", perSecond, (c1 - c0) * 1e6 / (perSecond * seconds));
  }
  return 0;
}
