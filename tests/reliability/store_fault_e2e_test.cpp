// Faults of the database file from outside the service, end to end: another program holding
// a read transaction open while the service reads and refreshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/sqlite_shell.h"
#include "tests/reliability/store_checks.h"
#include "tests/support/http_client.h"
#include "tests/support/json.h"
#include "tests/support/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What is wrong with a read's answer, "" when it is right: the list holds the symbol, its
// detail is found, its history is whole.
std::string checkRead(const std::string& target, const std::string& symbol, const HttpReply& r) {
  const std::string what = target + " answered " + std::to_string(r.status) + " " + r.body;
  if (r.status != 200) return what;
  if (target == "/api/stocks") {
    return r.body.find("\"symbol\":\"" + symbol + "\"") != std::string::npos ? "" : what;
  }
  const auto v = parseJson(r.body);
  if (target.starts_with("/api/kline/")) {
    return v.is_array() && v.as_array().size() == 100 ? "" : what;
  }
  return v.is_object() && v.at("symbol") == symbol.c_str() ? "" : what;
}

using Micros = std::chrono::microseconds;

// The time below which a share p of the times fall, in milliseconds.
double percentileMs(std::vector<Micros> times, double p) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return static_cast<double>(
             times[static_cast<std::size_t>(p * static_cast<double>(times.size() - 1))].count()) /
         1000;
}

// With the rollback journal, a commit must wait for every reader of the file to finish, and
// while it waits no new reader may start: one outside read transaction left open (a backup,
// the sqlite3 shell) held each refresh's commit for the whole busy timeout and every read of
// the service behind it, then failed the refresh.
TEST(Faults, AnOutsideReadTransactionHoldsUpNeitherReadsNorRefreshes) {
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  std::map<std::string, int> ok;
  ASSERT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/BASE"), "BASE"));
  ++ok["BASE"];

  SqliteShell shell(svc.dbPath());
  ASSERT_TRUE(shell.running()) << "the sqlite3 shell is needed (Debian package sqlite3)";
  const auto began = shell.run("BEGIN; SELECT count(*) FROM klines;", 10s);
  ASSERT_TRUE(began.has_value() && *began == "100\n") << (began ? *began : "timed out");

  constexpr int kReaders = 4;
  constexpr int kRefreshers = 4;
  constexpr int kMaxReads = 50000;  // per client
  // Paced: the outside snapshot keeps the -wal from starting over, so it grows by every
  // refresh's pages (most of a megabyte, the index pages they touch) until that read ends.
  constexpr int kMaxRefreshes = 16;
  constexpr auto kRefreshPause = 500ms;
  const auto until = Clock::now() + 8s;
  const std::string targets[] = {"/api/stocks", "/api/stock/BASE", "/api/kline/BASE"};
  std::mutex mutex;
  std::vector<Micros> readTimes;
  std::vector<std::string> wrong;
  std::map<std::string, int> refreshed;
  std::vector<std::string> refreshFailures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kReaders; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection conn(svc.port());
      for (int i = 0; i < kMaxReads && Clock::now() < until; ++i) {
        const std::string& target = targets[(c + i) % 3];
        const auto start = Clock::now();
        const HttpReply r = conn.request("GET", target);
        const auto took = std::chrono::duration_cast<Micros>(Clock::now() - start);
        const std::string problem = checkRead(target, "BASE", r);
        std::lock_guard<std::mutex> lock(mutex);
        readTimes.push_back(took);
        if (!problem.empty()) wrong.push_back(problem);
      }
    });
  }
  for (int c = 0; c < kRefreshers; ++c) {
    clients.emplace_back([&, c] {
      const std::string symbol = "OUT" + std::to_string(c);
      for (int i = 0; i < kMaxRefreshes && Clock::now() < until; ++i) {
        const HttpReply r = httpGet(svc.port(), "/api/refresh/" + symbol);
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (isSuccess(r, symbol)) {
            ++refreshed[symbol];
          } else {
            refreshFailures.push_back(std::to_string(r.status) + " " + r.body);
          }
        }
        std::this_thread::sleep_for(kRefreshPause);
      }
    });
  }
  for (auto& t : clients) t.join();

  // The shell's snapshot held all along: it still sees the file as it was before.
  const auto still = shell.run("SELECT count(*) FROM klines; COMMIT;", 10s);
  EXPECT_TRUE(still.has_value() && *still == "100\n") << (still ? *still : "timed out");

  int refreshes = 0;
  for (const auto& [symbol, n] : refreshed) refreshes += n;
  std::cout << "outside reader: " << readTimes.size() << " reads answered, median "
            << percentileMs(readTimes, 0.5) << " ms, max " << percentileMs(readTimes, 1.0) << " ms, "
            << std::count_if(readTimes.begin(), readTimes.end(), [](auto t) { return t >= 1s; })
            << " took a second or more, " << wrong.size() << " wrong; " << refreshes << " refreshes stored, "
            << refreshFailures.size() << " failed\n";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
  EXPECT_TRUE(refreshFailures.empty()) << refreshFailures.size()
                                       << " refreshes failed, the first: " << refreshFailures.front();
  EXPECT_GE(refreshed.size(), static_cast<std::size_t>(kRefreshers));
  EXPECT_FALSE(readTimes.empty());
  // A read that waited on the outside reader took the whole 5 s busy timeout.
  EXPECT_LT(percentileMs(readTimes, 1.0), 2500);
  for (const auto& [symbol, n] : refreshed) ok[symbol] += n;
  expectExactlyTheAnsweredRefreshes(svc.dbPath(), ok);
  EXPECT_EQ(integrity(svc.dbPath()), "ok");
}

}  // namespace
