// Faults of the database file from outside the service, end to end: another program holding
// a read transaction open while the service reads and refreshes, and the file deleted or
// replaced under the running service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/sqlite_shell.h"
#include "tests/reliability/store_checks.h"
#include "tests/support/event_stream_client.h"
#include "tests/support/http_client.h"
#include "tests/support/json.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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
// the service behind it, then failed the refresh. The busy timeout is shortened to a second
// and the outside transaction outlasts it many times over: a refresh or read that waited on
// it fails within the test, rather than only being slow.
TEST(Faults, AnOutsideReadTransactionHoldsUpNeitherReadsNorRefreshes) {
  ServiceOptions options;
  options.environment = {{"STOCK_TEST_LIMITS", "sqlite_busy=1000"}};
  TestService svc(options);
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
  const auto slow =
      std::count_if(readTimes.begin(), readTimes.end(), [](Micros t) { return t >= 1s; });
  std::cout << "outside reader: " << readTimes.size() << " reads answered, median "
            << percentileMs(readTimes, 0.5) << " ms, max " << percentileMs(readTimes, 1.0)
            << " ms, " << slow << " took a second or more, " << wrong.size() << " wrong; "
            << refreshes << " refreshes stored, " << refreshFailures.size() << " failed\n";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
  EXPECT_TRUE(refreshFailures.empty())
      << refreshFailures.size() << " refreshes failed, the first: " << refreshFailures.front();
  EXPECT_GE(refreshed.size(), static_cast<std::size_t>(kRefreshers));
  EXPECT_FALSE(readTimes.empty());
  for (const auto& [symbol, n] : refreshed) ok[symbol] += n;
  expectExactlyTheAnsweredRefreshes(svc.dbPath(), ok);
  EXPECT_EQ(integrity(svc.dbPath()), "ok");
}

// Threads of a process, from /proc (0 when it can't be read).
int threadsOf(int pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Each request on a fresh connection, from several clients at once, and enough of them that
// every thread of the service answers some: connections are dealt out to its threads in
// turn. The answers that differ from want, with their targets.
std::vector<std::string> answersFromEveryThread(const TestService& svc, const std::string& target,
                                                const std::string& want) {
  constexpr int kClients = 8;
  const int perClient = std::max(4, 4 * threadsOf(svc.pid()) / kClients + 1);
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < perClient; ++i) {
        const HttpReply r = httpGet(svc.port(), target);
        if (r.status == 200 && r.body == want) continue;
        std::lock_guard<std::mutex> lock(mutex);
        wrong.push_back(target + " answered " + std::to_string(r.status) + " " + r.body);
      }
    });
  }
  for (auto& t : clients) t.join();
  return wrong;
}

// The list, once it shows the file that replaced the old one (the service looks at the file
// once a second): the one stock there, or none. Waits up to 10 s; nullopt when it never does.
std::optional<std::string> listOnceSwitched(int port, const std::string& symbol) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    const HttpReply r = httpGet(port, "/api/stocks");
    const bool switched = symbol.empty() ? r.body == "null\n"
                                         : r.body.find("\"symbol\":\"" + symbol + "\"") !=
                                                   std::string::npos &&
                                               r.body.find("\"BASE\"") == std::string::npos;
    if (r.status == 200 && switched) return r.body;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::vector<std::string> column(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> values;
  for (const auto& row : rows) values.push_back(row.at(0));
  return values;
}

// Puts another file in place of db; returns the symbol it holds, "" for none.
using ReplaceFile = std::string (*)(const fs::path& db);

// Every thread answers from the file that replace put at ./stock.db, refreshes go to it, and
// it has the schema.
void expectTheServiceFollows(ReplaceFile replace) {
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/BASE"), "BASE"));
  // Every thread has the old file open and answers from it.
  const std::string before = httpGet(svc.port(), "/api/stocks").body;
  ASSERT_NE(before.find("\"symbol\":\"BASE\""), std::string::npos) << before;
  ASSERT_TRUE(answersFromEveryThread(svc, "/api/stocks", before).empty());

  const std::string symbol = replace(svc.dbPath());
  const std::optional<std::string> after = listOnceSwitched(svc.port(), symbol);
  ASSERT_TRUE(after.has_value()) << httpGet(svc.port(), "/api/stocks").body << svc.log();
  auto wrong = answersFromEveryThread(svc, "/api/stocks", *after);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers from another file, the first: "
                             << wrong.front();
  EXPECT_NE(svc.log().find("🔄 数据库文件已删除或替换, 已重新打开\n"), std::string::npos)
      << svc.log();

  // The new file has the schema, the history tables included, and takes refreshes.
  EXPECT_EQ(column(querySql(svc.dbPath(),
                            "SELECT name FROM sqlite_schema WHERE name NOT LIKE 'sqlite%' "
                            "ORDER BY name")),
            (std::vector<std::string>{"financials", "idx_indicators_symbol_date",
                                      "idx_klines_symbol_date", "indicators", "klines",
                                      "stocks"}));
  EXPECT_EQ(httpGet(svc.port(), "/api/kline/BASE").body, "null\n");
  const HttpReply refreshed = httpGet(svc.port(), "/api/refresh/NEW");
  EXPECT_TRUE(isSuccess(refreshed, "NEW")) << refreshed.body;
  expectExactlyTheAnsweredRefreshes(svc.dbPath(), {{"NEW", 1}}, {symbol});
  const std::string kline = httpGet(svc.port(), "/api/kline/NEW").body;
  wrong = answersFromEveryThread(svc, "/api/kline/NEW", kline);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers from another file, the first: "
                             << wrong.front();
  EXPECT_EQ(parseJson(kline).as_array().size(), 100u);
  EXPECT_EQ(querySql(svc.dbPath(), "PRAGMA journal_mode").at(0).at(0), "wal");
  EXPECT_EQ(integrity(svc.dbPath()), "ok");
}

// Before, threads kept reading the file they had open, a thread opening its first
// connection made an empty file of its own, and refreshes failed.
TEST(Faults, TheDatabaseFileDeletedOrReplacedWhileServing) {
  const struct {
    const char* what;
    ReplaceFile replace;
  } cases[] = {
      {"deleted with its -wal and -shm",
       [](const fs::path& db) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
         return std::string();
       }},
      // The old file's -wal and -shm stay where they were: they must not be taken for the
      // new file's. The new file has only the stocks table: the rest is made as at start.
      {"replaced by another database renamed over it",
       [](const fs::path& db) {
         const fs::path other = db.parent_path() / "prepared.db";
         execSql(other,
                 "CREATE TABLE stocks (id INTEGER PRIMARY KEY AUTOINCREMENT, symbol TEXT UNIQUE, "
                 "name TEXT, current_price REAL, change REAL, change_percent REAL, "
                 "market_cap TEXT, pe_ratio REAL, roe REAL, debt_ratio REAL, update_time TEXT);"
                 "INSERT INTO stocks (symbol, name, current_price, change, change_percent, "
                 "market_cap, pe_ratio, roe, debt_ratio, update_time) VALUES ('OTHER', "
                 "'Other Co.', 10, 0, 0, '$1B', 1, 2, 3, '2026-12-20 10:00:00');");
         fs::rename(other, db);
         return std::string("OTHER");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectTheServiceFollows(c.replace);
  }
}

// A market process whose seed came from the file gives it to the file put in its place, so
// that a process started there later makes the same market.
TEST(Faults, TheMarketSeedGoesOnToTheFileThatReplacedItsOwn) {
  ServiceOptions o;
  o.environment = {{"TZ", "UTC"}, {"STOCK_TEST_CLOCK", "2027-01-09T12:00:00Z"},
                   {"SIMULATION", "market"}};
  TestService svc(o);
  ASSERT_TRUE(svc.start()) << svc.log();
  const std::string marker = "🎲 市场模型种子已抽取并存入数据库: ";
  const std::size_t at = svc.log().find(marker);
  ASSERT_NE(at, std::string::npos) << svc.log();
  const std::size_t from = at + marker.size();
  const std::string seed = svc.log().substr(from, svc.log().find('\n', from) - from);
  const std::string stored = querySql(svc.dbPath(), "SELECT seed FROM market_seed").at(0).at(0);
  ASSERT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/BASE"), "BASE"));

  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(svc.dbPath().string() + suffix);
  ASSERT_TRUE(listOnceSwitched(svc.port(), "").has_value()) << svc.log();
  EXPECT_EQ(querySql(svc.dbPath(), "SELECT seed FROM market_seed"),
            (std::vector<std::vector<std::string>>{{stored}}));

  o.workDir = svc.dir();
  TestService later(o);
  ASSERT_TRUE(later.start()) << later.log();
  EXPECT_NE(later.log().find("🎲 市场模型种子取自数据库: " + seed + "\n"), std::string::npos)
      << later.log();
}

// A copy put in place as an operator restores one (cp, then mv over the file): a path looked
// at only once a second would let the refreshes of that second go into the old, deleted
// file, answered 200, and no stream would be told its rows were gone.
TEST(Faults, RefreshesAcrossAReplaceAllGoToTheFileServedAndStreamsResync) {
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/BASE"), "BASE"));
  const fs::path backup = svc.dir() / "backup.db";
  execSql(svc.dbPath(), "VACUUM INTO '" + backup.string() + "'");
  Stream stream(svc.port());
  ASSERT_TRUE(stream.readOpening()) << stream.got;
  // The old file's last refresh, seen by the stream: the page holds its row.
  ASSERT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/OLD"), "OLD"));
  ASSERT_TRUE(stream.readEvents("stock", 1)) << stream.got;

  const fs::path copy = svc.dir() / "new.db";
  fs::copy_file(backup, copy);
  fs::rename(copy, svc.dbPath());
  std::map<std::string, int> ok = {{"BASE", 1}};
  std::vector<std::string> failed;
  for (int i = 0; i < 10; ++i) {
    const std::string symbol = "R" + std::to_string(i);
    const HttpReply r = httpGet(svc.port(), "/api/refresh/" + symbol);
    if (isSuccess(r, symbol)) {
      ++ok[symbol];
    } else {
      failed.push_back(symbol + ": " + std::to_string(r.status) + " " + r.body);
    }
  }
  // Nothing stood in the way of writing the new file: every refresh is stored there.
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed, the first: " << failed.front();
  expectExactlyTheAnsweredRefreshes(svc.dbPath(), ok);
  EXPECT_TRUE(stream.readEvents("resync", 1, 5s)) << stream.got;
  const HttpReply list = httpGet(svc.port(), "/api/stocks");
  EXPECT_EQ(list.body.find("\"OLD\""), std::string::npos) << list.body;
  EXPECT_EQ(integrity(svc.dbPath()), "ok");
}

// The stream hears of a delete too, once the service has noticed it (a read or a refresh
// looks at the path), and the file made in its place takes refreshes.
TEST(Faults, AStreamResyncsWhenTheFileIsDeleted) {
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/GONE"), "GONE"));
  Stream stream(svc.port());
  ASSERT_TRUE(stream.readOpening()) << stream.got;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(svc.dbPath().string() + suffix);
  // No request needed: the change watch reads the file ten times a second.
  EXPECT_TRUE(stream.readEvents("resync", 1, 5s)) << stream.got;
  EXPECT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/NEW"), "NEW"));
  expectExactlyTheAnsweredRefreshes(svc.dbPath(), {{"NEW", 1}});
}

// A file truncated under the service (its tables gone) is a broken store, not one without the
// row: the lookups answered 404 股票不存在 while the lists answered 500.
TEST(Faults, LookupsOnATruncatedFileAnswer500WithTheEnginesText) {
  TestService svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_TRUE(isSuccess(httpGet(svc.port(), "/api/refresh/T1"), "T1"));
  fs::resize_file(svc.dbPath(), 0);
  const struct {
    const char* target;
    const char* text;
  } cases[] = {
      {"/api/stock/T1", "no such table: stocks\n"},
      {"/api/financials/T1", "no such table: financials\n"},
      {"/api/stocks", "no such table: stocks\n"},
      {"/api/stock/MISSING", "no such table: stocks\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply r = httpGet(svc.port(), c.target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.text);
    EXPECT_FALSE(r.hasHeader("Retry-After"));
  }
}

}  // namespace
