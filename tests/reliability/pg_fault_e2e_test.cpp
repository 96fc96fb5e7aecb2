// The service on PostgreSQL when the database server does what servers do: several processes
// start at once on an empty database, the server is killed in the middle of refreshes or
// restarted under idle connections, the primary stops and a standby takes over, tables are
// locked from outside (under reads, the change stream's listener and a stop), and logins use
// passwords; and the connections the service holds, counted on the server. Each test runs a
// throwaway cluster of its own.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/support/event_stream_client.h"
#include "tests/support/http_client.h"
#include "tests/support/metric_sample.h"
#include "tests/support/pg_client.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/service.h"
#include "tests/support/wait_until.h"

using namespace std::chrono_literals;

namespace {

// A started cluster with one empty database, removed when the test ends.
class PgFault : public ::testing::Test {
 protected:
  void startCluster(const PgClusterOptions& options = {}) {
    auto made = createPgCluster(options);
    ASSERT_TRUE(std::holds_alternative<PgCluster>(made)) << std::get<std::string>(made);
    guard_ = std::make_unique<PgClusterGuard>(std::get<PgCluster>(made));
    ASSERT_EQ(startPgCluster(cluster()), std::nullopt);
  }
  const PgCluster& cluster() const { return guard_->cluster(); }
  std::string database(const std::string& name) {
    EXPECT_EQ(createPgDatabase(cluster(), name), std::nullopt);
    return pgConninfo(cluster(), name);
  }
  static ServiceOptions on(const std::string& url,
                           std::vector<std::pair<std::string, std::string>> settings = {}) {
    ServiceOptions options;
    options.environment = {{"DATABASE_URL", url}};
    options.environment.insert(options.environment.end(), settings.begin(), settings.end());
    return options;
  }
  // The rows of a query, or a failure of the test.
  static SqlRows rows(const std::string& conninfo, const std::string& sql) {
    auto result = pgQuery(conninfo, sql);
    if (auto* error = std::get_if<std::string>(&result)) {
      ADD_FAILURE() << sql << ": " << *error;
      return {};
    }
    return std::get<SqlRows>(result);
  }

  std::unique_ptr<PgClusterGuard> guard_;
};

// Per symbol: klines, indicators and whether the stock row is there.
std::map<std::string, std::pair<long, long>> historyCounts(const std::string& conninfo) {
  std::map<std::string, std::pair<long, long>> counts;
  auto result = pgQuery(conninfo,
                        "SELECT s, (SELECT count(*) FROM klines k WHERE k.symbol = s), "
                        "(SELECT count(*) FROM indicators i WHERE i.symbol = s) FROM "
                        "(SELECT symbol AS s FROM klines UNION SELECT symbol FROM indicators) q");
  if (auto* error = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << *error;
    return counts;
  }
  for (const auto& row : std::get<SqlRows>(result)) {
    counts[row[0]] = {std::stol(row[1]), std::stol(row[2])};
  }
  return counts;
}

// Refreshes symbol until one is stored (the server coming back), for 20 s at most; the last
// answer.
HttpReply refreshOnceStored(int port, const std::string& symbol) {
  HttpReply r;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    r = httpGet(port, "/api/refresh/" + symbol);
    if (r.status == 200) break;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return r;
}

// Keeps the calling thread, and so the services it launches meanwhile, on the first count of
// the cores it may use (the service runs a serving thread per core it may use); false when it
// has fewer. The thread's own set comes back when this goes.
class OnCores {
 public:
  explicit OnCores(int count) {
    CPU_ZERO(&before_);
    if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t some;
    CPU_ZERO(&some);
    int taken = 0;
    for (int core = 0; core < CPU_SETSIZE && taken < count; ++core) {
      if (CPU_ISSET(core, &before_)) {
        CPU_SET(core, &some);
        ++taken;
      }
    }
    pinned_ = taken == count && sched_setaffinity(0, sizeof some, &some) == 0;
  }
  ~OnCores() {
    if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
  }
  OnCores(const OnCores&) = delete;
  OnCores& operator=(const OnCores&) = delete;
  explicit operator bool() const { return pinned_; }

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// Asks until the query's one value is at least (or, with exactly, just) want, for bound at
// most; the last value read, -1 when none was.
long waitForCount(const std::string& conninfo, const std::string& sql, long want,
                  std::chrono::milliseconds bound = 10s, bool exactly = false) {
  long last = -1;
  for (const auto giveUp = std::chrono::steady_clock::now() + bound;;) {
    auto result = pgQuery(conninfo, sql);
    if (const auto* got = std::get_if<SqlRows>(&result); got != nullptr && got->size() == 1) {
      last = std::stol(got->front().front());
      if (exactly ? last == want : last >= want) return last;
    }
    if (std::chrono::steady_clock::now() >= giveUp) return last;
    std::this_thread::sleep_for(5ms);
  }
}

// Backends of the database waiting for a lock.
const std::string kWaitingOnLocks =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
    "wait_event_type = 'Lock'";

}  // namespace

// CREATE TABLE IF NOT EXISTS is no guard against another process creating the same table at
// the same moment; the processes take turns under a lock instead.
TEST_F(PgFault, EightProcessesStartingAtOnceOnAnEmptyDatabaseAllStart) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string url = database("race" + std::to_string(round));
    std::vector<std::unique_ptr<TestService>> services;
    for (int i = 0; i < 8; ++i) services.push_back(std::make_unique<TestService>(on(url)));
    // Launched together from this thread (a child dies with the thread that forked it).
    for (auto& svc : services) svc->launch();
    int started = 0;
    for (auto& svc : services) {
      if (svc->waitStarted(30s) && canConnect(svc->port())) ++started;
    }
    ASSERT_EQ(started, 8) << [&] {
      std::string logs;
      for (auto& svc : services) logs += svc->log();
      return logs;
    }();
    // Each process serves the same tables: one's refresh is another's read.
    const HttpReply stored = httpGet(services[0]->port(), "/api/refresh/RACE");
    ASSERT_EQ(stored.status, 200) << stored.body << services[0]->log();
    EXPECT_NE(httpGet(services[7]->port(), "/api/stock/RACE").body.find("\"RACE\""),
              std::string::npos);
  }
}

// The server killed (the postmaster and its backends with SIGKILL) while refreshes run:
// meanwhile each request is answered at once, 200 or 500 with libpq's text; once the server
// is back the same service stores again without a restart, and every refresh is whole or
// absent, every answered one stored.
TEST_F(PgFault, KilledServerLeavesEachRefreshWholeOrAbsentAndTheServiceRecovers) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string url = database("kill");
  TestService svc(on(url));
  ASSERT_TRUE(svc.start()) << svc.log();

  std::mutex mutex;
  std::map<std::string, long> answered;  // symbol -> refreshes answered 200
  std::vector<std::string> wrong;        // answers that are neither 200 nor a 500 with a text
  long refused = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> clientsDone{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      const std::string symbol = std::string(1, 'K') + char('0' + c);
      for (int i = 0; i < 400 && !stop; ++i) {
        const HttpReply r = httpGet(svc.port(), "/api/refresh/" + symbol);
        std::lock_guard<std::mutex> lock(mutex);
        if (r.status == 200) {
          ++answered[symbol];
        } else if (r.status != 500 || r.body.size() < 2) {
          wrong.push_back(std::to_string(r.status) + " " + r.body);
        } else {
          ++refused;
        }
      }
      ++clientsDone;
    });
  }
  const auto counted = [&](const auto& read) {
    std::lock_guard<std::mutex> lock(mutex);
    return read();
  };
  const auto storedSoFar = [&] {
    return counted([&] {
      long n = 0;
      for (const auto& [symbol, k] : answered) n += k;
      return n;
    });
  };
  // Every client's refreshes stored before the kill, and refused while the server is down.
  EXPECT_TRUE(waitUntil([&] { return counted([&] { return answered.size() == 6; }); }, 20s))
      << "not every client had a refresh stored before the kill";
  ASSERT_EQ(killPgPostmaster(cluster()), std::nullopt);
  // While it is down: a read answers 500 with libpq's text, at once.
  const auto before = std::chrono::steady_clock::now();
  const HttpReply down = httpGet(svc.port(), "/api/stocks");
  EXPECT_EQ(down.status, 500) << down.body;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(waitUntil([&] { return counted([&] { return refused > 0; }); }, 10s))
      << "no refresh was refused while the server was down";
  ASSERT_EQ(startPgCluster(cluster()), std::nullopt) << pgServerLog(cluster());
  // Until a client's refresh is stored again, unless all have made their last one while it
  // was down (refused at once, they go through their rounds fast).
  const long storedWhenBack = storedSoFar();
  waitUntil([&] { return storedSoFar() > storedWhenBack || clientsDone == 6; }, 20s);
  stop = true;
  for (auto& t : clients) t.join();

  long stored = 0;
  for (const auto& [symbol, n] : answered) stored += n;
  std::cout << "refreshes answered 200: " << stored << ", 500 while the server was down: "
            << refused << "\n";
  ASSERT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
  EXPECT_GT(refused, 0) << "the kill fell between refreshes: nothing was tested";
  const HttpReply after = httpGet(svc.port(), "/api/refresh/AFTER");
  EXPECT_EQ(after.status, 200) << after.body;
  const auto counts = historyCounts(url);
  for (const auto& [symbol, count] : counts) {
    SCOPED_TRACE(symbol);
    EXPECT_EQ(count.first % 100, 0) << "klines of a refresh cut short";
    EXPECT_EQ(count.first, count.second) << "klines and indicators of different refreshes";
  }
  for (const auto& [symbol, n] : answered) {
    SCOPED_TRACE(symbol);
    const auto found = counts.find(symbol);
    ASSERT_NE(found, counts.end()) << n << " answered refreshes, none stored";
    EXPECT_GE(found->second.first, 100 * n) << "an answered refresh was lost";
  }
  EXPECT_NE(svc.log().find("🚀"), std::string::npos);
}

// A primary and a hot standby, the service given both with target_session_attrs=read-write:
// the primary stops, the standby is promoted, and within seconds the same service refreshes
// and reads again on the new primary, every refresh answered before the stop still there.
TEST_F(PgFault, AStandbyPromotedAfterThePrimaryStopsIsFollowedWithoutARestart) {
  PgClusterOptions options;
  options.settings = {"wal_level = replica", "max_wal_senders = 4"};
  ASSERT_NO_FATAL_FAILURE(startCluster(options));
  const std::string primaryUrl = database("ha");
  auto made = createPgStandby(cluster(), {});
  ASSERT_TRUE(std::holds_alternative<PgCluster>(made)) << std::get<std::string>(made);
  PgClusterGuard standby(std::get<PgCluster>(made));
  ASSERT_EQ(startPgCluster(standby.cluster()), std::nullopt) << pgServerLog(standby.cluster());
  const std::string url = "host=" + cluster().root.string() + "," + standby.cluster().root.string() +
                          " port=" + std::to_string(cluster().port) + "," +
                          std::to_string(standby.cluster().port) + " user=" + cluster().superuser +
                          " dbname=ha target_session_attrs=read-write";
  TestService svc(on(url));
  ASSERT_TRUE(svc.start()) << svc.log();
  for (const char* symbol : {"HA1", "HA2", "HA3"}) {
    ASSERT_EQ(httpGet(svc.port(), std::string("/api/refresh/") + symbol).status, 200);
  }
  ASSERT_EQ(stopPgCluster(cluster(), PgStopMode::Fast), std::nullopt);
  ASSERT_EQ(promotePgCluster(standby.cluster()), std::nullopt) << pgServerLog(standby.cluster());

  // Followed within seconds: the first refresh that the new primary stores.
  const HttpReply r = refreshOnceStored(svc.port(), "HA4");
  ASSERT_EQ(r.status, 200) << r.body << "\n" << svc.log();
  const std::string standbyUrl = pgConninfo(standby.cluster(), "ha");
  for (const char* symbol : {"HA1", "HA2", "HA3", "HA4"}) {
    SCOPED_TRACE(symbol);
    EXPECT_EQ(rows(standbyUrl, std::string("SELECT count(*) FROM klines WHERE symbol = '") +
                                   symbol + "'"),
              SqlRows{{"100"}});
    EXPECT_EQ(httpGet(svc.port(), std::string("/api/stock/") + symbol).status, 200);
  }
}

// The stream's listening connection lost with the server: once the server is back, every
// open stream is told to resync (what was notified meanwhile reached no one), and refreshes
// arrive again on the same streams.
TEST_F(PgFault, StreamsAreToldToResyncWhenTheServerComesBackAndHearRefreshesAgain) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  TestService svc(on(database("listen")));
  ASSERT_TRUE(svc.start()) << svc.log();
  Stream s(svc.port());
  ASSERT_TRUE(s.readOpening());
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/UP1").status, 200);
  ASSERT_TRUE(s.readEvents("stock", 1)) << s.got;
  EXPECT_EQ(countEvents(s.blocks(), "resync"), 0u) << s.got;

  ASSERT_EQ(stopPgCluster(cluster(), PgStopMode::Fast), std::nullopt);
  ASSERT_EQ(startPgCluster(cluster()), std::nullopt) << pgServerLog(cluster());
  ASSERT_TRUE(s.readEvents("resync", 1, 20s)) << s.got << svc.log();
  const HttpReply r = refreshOnceStored(svc.port(), "UP2");
  ASSERT_EQ(r.status, 200) << r.body << svc.log();
  ASSERT_TRUE(s.readEvents("stock", 2)) << s.got;
  EXPECT_EQ(symbolOf(s.blocks().back().data), "UP2") << s.got;
  EXPECT_FALSE(s.closed);
}

// With password logins, no text the service writes or answers holds the password: not the
// start lines, not a failed start's fatal line, not the engine's errors in answers.
TEST_F(PgFault, NoPasswordInAnyLogLineOrAnswer) {
  PgClusterOptions options;
  options.tcp = true;
  ASSERT_NO_FATAL_FAILURE(startCluster(options));
  const std::string password = "Pw-s3cret-42";
  ASSERT_EQ(addPgPasswordUser(cluster(), "stock", password), std::nullopt);
  PgDatabaseOptions owned;
  owned.owner = "stock";
  ASSERT_EQ(createPgDatabase(cluster(), "pw", owned), std::nullopt);
  const std::string host = "127.0.0.1:" + std::to_string(cluster().port);

  {
    SCOPED_TRACE("a service that runs, and answers an engine's error");
    TestService svc(on("postgresql://stock:" + password + "@" + host + "/pw"));
    ASSERT_TRUE(svc.start()) << svc.log();
    std::string answers;
    for (const char* target : {"/api/refresh/AAPL", "/api/stocks", "/api/kline/AAPL"}) {
      answers += httpGet(svc.port(), target).body;
    }
    ASSERT_EQ(pgExec(pgConninfo(cluster(), "pw"), "DROP TABLE klines"), std::nullopt);
    const HttpReply failed = httpGet(svc.port(), "/api/kline/AAPL");
    EXPECT_EQ(failed.status, 500);
    EXPECT_NE(failed.body.find("klines"), std::string::npos) << failed.body;
    answers += failed.body;
    EXPECT_EQ(answers.find(password), std::string::npos);
    EXPECT_EQ(svc.log().find(password), std::string::npos) << svc.log();
  }
  struct Case {
    const char* what;
    std::string url;
    std::string secret;
    const char* expected;  // in the fatal line
  } cases[] = {
      {"a wrong password", "postgresql://stock:Wrong-pw-77@" + host + "/pw", "Wrong-pw-77",
       "password authentication failed"},
      {"a URI libpq can't parse, which it repeats", "postgresql://stock:" + password + "@[::1/pw",
       password, "IPv6"},
      {"a key=value string", "host=127.0.0.1 port=" + std::to_string(cluster().port) +
                                 " user=stock password=Wrong-kv-88 dbname=pw",
       "Wrong-kv-88", "password authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestService svc(on(c.url));
    svc.launch();
    ASSERT_EQ(svc.waitExit(15s), 1) << svc.log();
    EXPECT_NE(svc.log().find(c.expected), std::string::npos) << svc.log();
    EXPECT_EQ(svc.log().find(c.secret), std::string::npos) << svc.log();
  }
}

// A read the database doesn't answer within DATABASE_TIMEOUT (the table locked from outside)
// answers 503 with Retry-After, naming the timeout. While such reads wait, the threads they
// came in on serve others: the page, and reads that need no locked table, answer first.
// Once the lock goes, the same reads answer again.
TEST_F(PgFault, AReadPastItsDeadlineAnswers503AndHoldsUpNoThread) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string url = database("deadline");
  ServiceOptions options = on(url);
  options.environment.emplace_back("DATABASE_TIMEOUT", "4.5");
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200) << svc.log();

  PgSession lock(url);
  ASSERT_EQ(lock.exec("BEGIN; LOCK TABLE stocks IN ACCESS EXCLUSIVE MODE"), std::nullopt);
  // Three waiting reads on each of the service's threads (one per core it may use, as ours,
  // which it inherits; connections go round the threads in turn): each thread opens up to
  // twice DATABASE_POOL (2) connections, so it keeps one free for the reads below. (With four
  // stuck on every one of a thread's connections, the next read would wait behind them.)
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  const int waiting = 3 * CPU_COUNT(&usable);
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  std::vector<HttpReply> stuck(waiting);
  for (int i = 0; i < waiting; ++i) {
    readers.emplace_back([&, i] {
      stuck[i] = httpGet(svc.port(), i % 2 == 0 ? "/api/stock/AAPL" : "/api/stocks");
      ++answered;
    });
  }
  // Every locked read waiting on the server, then the free reads go: one that lands on a
  // connection behind a locked read moves to another once that one is late.
  (void)waitForCount(url, kWaitingOnLocks, waiting, 2s);
  struct Free {
    const char* target;
    int status;
  };
  for (const Free& f : {Free{"/", 200}, Free{"/api/kline/AAPL", 200}, Free{"/api/financials/AAPL", 404}}) {
    SCOPED_TRACE(f.target);
    EXPECT_EQ(httpGet(svc.port(), f.target).status, f.status);
    EXPECT_EQ(answered.load(), 0) << "a locked read was answered first";
  }
  for (auto& t : readers) t.join();
  for (const HttpReply& r : stuck) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, "数据库响应超时（4.5 秒）\n");
    EXPECT_EQ(r.header("Retry-After"), "1");
  }

  ASSERT_EQ(lock.exec("COMMIT"), std::nullopt);
  EXPECT_EQ(httpGet(svc.port(), "/api/stock/AAPL").status, 200);
  EXPECT_EQ(httpGet(svc.port(), "/api/stocks").status, 200);
}

// While the server is down, detail and financials answer 503 with Retry-After and libpq's
// text, never 404: neither a client nor a balancer could tell an outage from a stock that
// does not exist. The lists keep their 500. Back up, a missing row is 404 again.
TEST_F(PgFault, LookupsAnswer503WhileTheServerIsDownAnd404ForAMissingRowOnceBack) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string url = database("outage");
  TestService svc(on(url));
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200) << svc.log();
  ASSERT_EQ(stopPgCluster(cluster(), PgStopMode::Fast), std::nullopt);

  struct Case {
    const char* target;
    int status;
  };
  for (const Case& c : {Case{"/api/stock/AAPL", 503}, Case{"/api/stock/NOPE", 503},
                        Case{"/api/financials/AAPL", 503}, Case{"/api/stocks", 500},
                        Case{"/api/kline/AAPL", 500}}) {
    SCOPED_TRACE(c.target);
    const HttpReply r = httpGet(svc.port(), c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find("connection"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("Retry-After"), c.status == 503 ? "1" : "");
  }

  ASSERT_EQ(startPgCluster(cluster()), std::nullopt);
  for (const Case& c : {Case{"/api/stock/AAPL", 200}, Case{"/api/stock/NOPE", 404},
                        Case{"/api/financials/AAPL", 404}}) {
    SCOPED_TRACE(c.target);
    const HttpReply r = httpGet(svc.port(), c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(r.hasHeader("Retry-After"));
  }
}

// With the server's connection slots used up, the threads that must connect fail their reads
// while the readiness probe's own connection, made earlier, still answers: readiness follows
// the serving threads' calls, not only its own query, and comes back once they succeed.
TEST_F(PgFault, ReadinessFailsWhileMostReadsCannotReachTheDatabase) {
  PgClusterOptions clusterOptions;
  clusterOptions.settings = {"max_connections = 12", "superuser_reserved_connections = 0"};
  ASSERT_NO_FATAL_FAILURE(startCluster(clusterOptions));
  const std::string url = database("slots");
  ServiceOptions options = on(url);
  options.adminPort = true;
  options.environment.emplace_back("DATABASE_POOL", "1");
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  const int admin = svc.adminPort();
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200) << svc.log();
  ASSERT_EQ(httpGet(admin, "/readyz").status, 200);

  // Every slot left taken from outside.
  std::vector<std::unique_ptr<PgSession>> hogs;
  for (int i = 0; i < 12; ++i) {
    auto hog = std::make_unique<PgSession>(url);
    if (hog->exec("SELECT 1")) break;
    hogs.push_back(std::move(hog));
  }
  ASSERT_FALSE(hogs.empty());

  // Many reads at once, so that threads with no connection yet must make one.
  std::atomic<int> failed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 32; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 4; ++k) failed += httpGet(svc.port(), "/api/stock/AAPL").status != 200;
    });
  }
  for (auto& t : readers) t.join();
  ASSERT_GT(failed.load(), 2) << "every thread had its connection: nothing was tried";
  const HttpReply ready = httpGet(admin, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_NE(ready.body.find("database calls failing"), std::string::npos) << ready.body;

  // The slots free again: once reads succeed, ready again.
  hogs.clear();
  int status = 0;
  for (const auto giveUp = std::chrono::steady_clock::now() + 15s;
       std::chrono::steady_clock::now() < giveUp && status != 200;) {
    for (int k = 0; k < 20; ++k) (void)httpGet(svc.port(), "/api/stock/AAPL");
    status = httpGet(admin, "/readyz").status;
  }
  EXPECT_EQ(status, 200);
}

// One read stuck on a lock past its deadline fails alone. One serving thread, one connection:
// the reads that came in behind the stuck one, pipelined on the same connection, need no
// locked table and answer; they do not wait out its deadline nor share its timeout.
TEST_F(PgFault, AReadPastItsDeadlineFailsAloneAndTheReadsBehindItAnswer) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string url = database("behind");
  OnCores one(1);
  ASSERT_TRUE(one);
  TestService svc(on(url, {{"DATABASE_POOL", "1"}, {"DATABASE_TIMEOUT", "2"}}));
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200) << svc.log();
  ASSERT_EQ(httpGet(svc.port(), "/api/stock/AAPL").status, 200);  // the reading connection made

  PgSession lock(url);
  ASSERT_EQ(lock.exec("BEGIN; LOCK TABLE financials IN ACCESS EXCLUSIVE MODE"), std::nullopt);
  HttpReply stuck;
  std::jthread first([&] { stuck = httpGet(svc.port(), "/api/financials/AAPL"); });
  // The stuck read on the server before the others are sent, so they queue behind it.
  ASSERT_EQ(waitForCount(url, kWaitingOnLocks, 1), 1);
  const auto sent = std::chrono::steady_clock::now();
  std::vector<HttpReply> behind(3);
  std::vector<std::jthread> readers;
  for (HttpReply& r : behind) readers.emplace_back([&] { r = httpGet(svc.port(), "/api/stock/AAPL"); });
  for (auto& t : readers) t.join();
  const auto took = std::chrono::steady_clock::now() - sent;
  first.join();
  for (const HttpReply& r : behind) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"AAPL\""), std::string::npos) << r.body;
  }
  EXPECT_LT(took, 1500ms) << "the reads behind waited for the stuck one's deadline";
  EXPECT_EQ(stuck.status, 503) << stuck.body;
  EXPECT_EQ(stuck.body, "数据库响应超时（2 秒）\n");
  ASSERT_EQ(lock.exec("COMMIT"), std::nullopt);
  EXPECT_EQ(httpGet(svc.port(), "/api/financials/AAPL").status, 404);
}

// With klines locked from outside and 50 candle reads waiting on it, the list (which never
// reads klines) answers at once, every time, on every thread: one route's reads hold at most
// half of a thread's connections (DATABASE_POOL of twice as many). They took every one, and
// the list waited behind a locked read for its deadline.
TEST_F(PgFault, ALockedTableHoldsUpOnlyItsOwnRoute) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string url = database("route");
  int threads = 2;
  auto cores = std::make_unique<OnCores>(threads);
  if (!*cores) cores = std::make_unique<OnCores>(threads = 1);
  ASSERT_TRUE(*cores);
  // The candle reads' deadline: under the server's lock_timeout (5 s), so that they end by it.
  TestService svc(on(url, {{"DATABASE_POOL", "2"}, {"DATABASE_TIMEOUT", "4.5"}}));
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200) << svc.log();

  PgSession lock(url);
  ASSERT_EQ(lock.exec("BEGIN; LOCK TABLE klines IN ACCESS EXCLUSIVE MODE"), std::nullopt);
  constexpr int kCandleReads = 50;
  std::atomic<int> answered{0};
  std::vector<HttpReply> candles(kCandleReads);
  std::vector<std::jthread> readers;
  for (HttpReply& r : candles) {
    readers.emplace_back([&] {
      r = httpGet(svc.port(), "/api/kline/AAPL");
      ++answered;
    });
  }
  // Given the time to spread over every connection a thread may open (twice the pool, once
  // the first are stuck past 100 ms), one route's reads still wait on the lock on half of them.
  (void)waitForCount(url, kWaitingOnLocks, 2 * 2 * threads, 2s);
  // New connections go round the threads in turn.
  for (int i = 0; i < 4 * threads; ++i) {
    SCOPED_TRACE("list " + std::to_string(i));
    const HttpReply list = httpGet(svc.port(), "/api/stocks");
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(answered.load(), 0) << "the list waited for the candle reads' deadline";
  }
  for (auto& t : readers) t.join();
  for (const HttpReply& r : candles) EXPECT_EQ(r.status, 503) << r.body;
  ASSERT_EQ(lock.exec("COMMIT"), std::nullopt);
  EXPECT_EQ(httpGet(svc.port(), "/api/kline/AAPL").status, 200);
}

// A read whose backend the server ends under it (pg_terminate_backend; a restart or a
// failover ends them all) runs once more on a new connection and is answered.
TEST_F(PgFault, AReadWhoseBackendIsEndedUnderItRunsAgainAndIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string url = database("ended");
  OnCores one(1);
  ASSERT_TRUE(one);
  TestService svc(on(url, {{"DATABASE_POOL", "1"}, {"DATABASE_TIMEOUT", "5"}}));
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200) << svc.log();

  PgSession lock(url);
  ASSERT_EQ(lock.exec("BEGIN; LOCK TABLE stocks IN ACCESS EXCLUSIVE MODE"), std::nullopt);
  HttpReply r;
  std::jthread reader([&] { r = httpGet(svc.port(), "/api/stock/AAPL"); });
  ASSERT_EQ(waitForCount(url, kWaitingOnLocks, 1), 1);
  ASSERT_EQ(pgExec(url, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                        "datname = current_database() AND wait_event_type = 'Lock'"),
            std::nullopt);
  ASSERT_EQ(lock.exec("COMMIT"), std::nullopt);
  reader.join();
  EXPECT_EQ(r.status, 200) << r.body;
}

// The server restarted (pg_ctl restart -m fast) while every serving thread holds idle
// connections, each for reads and one for refreshes, that the server has closed: once it
// accepts connections again, no read and no refresh fails. Each idle connection is checked
// before use, and one found closed drops its thread's other idle ones.
TEST_F(PgFault, AfterARestartNoRequestFailsOnceTheServerAcceptsConnections) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string url = database("restart");
  constexpr int kPool = 2;
  const ServiceOptions options = on(url, {{"DATABASE_POOL", std::to_string(kPool)}});
  // Two serving threads where the machine has two cores, so the test also sees threads
  // apart; connections go round the threads in turn.
  int threads = 2;
  auto cores = std::make_unique<OnCores>(threads);
  if (!*cores) cores = std::make_unique<OnCores>(threads = 1);
  ASSERT_TRUE(*cores);
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  for (int i = 0; i < threads; ++i) {
    ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200) << svc.log();
  }
  {
    // Every thread's share of reading connections open: reads held on a lock, so each
    // thread's second finds its first busy and connects.
    PgSession lock(url);
    ASSERT_EQ(lock.exec("BEGIN; LOCK TABLE financials IN ACCESS EXCLUSIVE MODE"), std::nullopt);
    std::vector<std::jthread> readers;
    std::vector<HttpReply> held(kPool * threads);
    for (HttpReply& r : held) {
      readers.emplace_back([&] { r = httpGet(svc.port(), "/api/financials/AAPL"); });
    }
    ASSERT_EQ(waitForCount(url, kWaitingOnLocks, kPool * threads), kPool * threads);
    ASSERT_EQ(lock.exec("COMMIT"), std::nullopt);
    for (auto& t : readers) t.join();
    for (const HttpReply& r : held) ASSERT_EQ(r.status, 404) << r.body;
  }

  ASSERT_EQ(stopPgCluster(cluster(), PgStopMode::Fast), std::nullopt);
  ASSERT_EQ(startPgCluster(cluster()), std::nullopt) << pgServerLog(cluster());
  ASSERT_EQ(pgQuery(url, "SELECT 1").index(), 0u) << "the server is not accepting connections";
  struct Case {
    const char* target;
    int status;
  };
  for (const Case& c : {Case{"/api/stock/AAPL", 200}, Case{"/api/refresh/AAPL", 200}}) {
    SCOPED_TRACE(c.target);
    for (int i = 0; i < 2 * kPool * threads + 1; ++i) {
      const HttpReply r = httpGet(svc.port(), c.target);
      EXPECT_EQ(r.status, c.status) << "request " << i << ": " << r.body;
    }
  }
}

// The service's connections to the database, the one counting them aside.
const std::string kServiceConnections =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
    "application_name = 'stock-dashboard'";

// The service's idle connections ended by the server while they wait (pg_terminate_backend,
// as a restart does; idle_session_timeout): each is found dead before a refresh uses it, so
// every sequential refresh answers 200. A dead connection's goodbye (the server's FATAL
// message, then the end of the stream) sits in libpq unread until something reads it.
TEST_F(PgFault, RefreshesAfterTheServerClosedTheIdleWriteConnectionAllAnswer200) {
  struct Case {
    const char* name;
    const char* setting;  // a postgresql.conf line, or none
    bool terminate;       // ended from outside, else left to the server's own timeout
  };
  const Case cases[] = {
      {"pg_terminate_backend", nullptr, true},
      {"idle_session_timeout", "idle_session_timeout = '300ms'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PgClusterOptions options;
    options.tcp = true;
    if (c.setting != nullptr) options.settings.push_back(c.setting);
    ASSERT_NO_FATAL_FAILURE(startCluster(options));
    ASSERT_EQ(addPgPasswordUser(cluster(), "stock", "pw"), std::nullopt);
    ASSERT_EQ(createPgDatabase(cluster(), "idle", {.owner = "stock", .icuLocale = ""}), std::nullopt);
    const std::string url = pgConninfo(cluster(), "idle");
    OnCores one(1);
    ASSERT_TRUE(one);
    TestService svc(on(pgTcpConninfo(cluster(), "idle", "stock", "pw")));
    ASSERT_TRUE(svc.start()) << svc.log();
    const std::string writers = kServiceConnections + " AND query LIKE '%COMMIT%'";
    for (int i = 0; i < 6; ++i) {
      const HttpReply r = httpGet(svc.port(), "/api/refresh/AAPL");
      EXPECT_EQ(r.status, 200) << "refresh " << i << ": " << r.body;
      ASSERT_EQ(waitForCount(url, writers, 1), 1) << "the write connection is not there";
      if (c.terminate) {
        ASSERT_EQ(pgExec(url, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                              "application_name = 'stock-dashboard' AND state = 'idle'"),
                  std::nullopt);
      }
      ASSERT_EQ(waitForCount(url, writers, 0, 10s, /*exactly=*/true), 0)
          << "the write connection was not closed";
    }
  }
}

// A refresh of symbol while an outside transaction holds its stocks row, released once
// answered.
HttpReply refreshWithItsRowLocked(const std::string& url, int port, const std::string& symbol) {
  PgSession lock(url);
  EXPECT_EQ(lock.exec("BEGIN; SELECT 1 FROM stocks WHERE symbol = '" + symbol + "' FOR UPDATE"),
            std::nullopt);
  HttpReply r = httpGet(port, "/api/refresh/" + symbol);
  EXPECT_EQ(lock.exec("COMMIT"), std::nullopt);
  return r;
}

// A refresh's row locked from outside: the first statement waits lock_timeout (5 s), then the
// refresh answers 500 with the lock's text. The step-by-step rerun that keeps the other steps
// gets what is left of that wait, not a second one; the server logs each wait past
// deadlock_timeout.
TEST_F(PgFault, ARefreshOnALockedRowWaitsOutTheLockTimeoutOnceAndAnswers500) {
  ASSERT_NO_FATAL_FAILURE(
      startCluster({.settings = {"log_lock_waits = on", "deadlock_timeout = '100ms'"}}));
  const std::string url = database("locked");
  TestService svc(on(url));
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200) << svc.log();
  const std::string before = pgServerLog(cluster());
  auto waits = [&] {
    const std::string log = pgServerLog(cluster()).substr(before.size());
    int n = 0;
    for (auto at = log.find("still waiting for"); at != std::string::npos;
         at = log.find("still waiting for", at + 1)) {
      ++n;
    }
    return n;
  };

  const HttpReply r = refreshWithItsRowLocked(url, svc.port(), "AAPL");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body, "canceling statement due to lock timeout\n");
  EXPECT_FALSE(r.hasHeader("Retry-After"));
  EXPECT_EQ(waits(), 1) << pgServerLog(cluster()).substr(before.size());
}

// A synchronous standby that is down: every COMMIT waits for it, and the server may count
// the refresh stored whatever the service does then. No such refresh is answered "failed,
// try again" (503, Retry-After): once every statement before the COMMIT has answered, it waits
// for the COMMIT up to its bound (shortened here), then answers 504, the outcome unknown.
// One whose statements have not all answered by the deadline (a row locked from outside,
// lock_timeout far beyond it) is cancelled and, its COMMIT answered as aborted, is truly
// failed: 503 with Retry-After, nothing stored.
TEST_F(PgFault, ARefreshWhoseCommitMayHaveLandedIsAnsweredUnknownNeverRetryable) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string url = database("commit");
  ServiceOptions options =
      on(url, {{"STOCK_TEST_LIMITS", "pg_write_deadline=1000,pg_commit_wait=2000"}});
  options.adminPort = true;
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200) << svc.log();
  const std::string candles = "SELECT count(*) FROM klines";
  const long stored = waitForCount(url, candles, 100);

  {
    const HttpReply r = refreshWithItsRowLocked(url, svc.port(), "AAPL");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, "数据库响应超时（1 秒）\n");
    EXPECT_EQ(r.header("Retry-After"), "1");
    EXPECT_EQ(waitForCount(url, candles, stored, 1s, /*exactly=*/true), stored);
  }

  ASSERT_EQ(pgExec(url, "ALTER SYSTEM SET synchronous_standby_names = 'ghost'"), std::nullopt);
  ASSERT_EQ(pgExec(url, "SELECT pg_reload_conf()"), std::nullopt);
  {
    // In force once a commit from outside waits for the standby; then that one is ended.
    std::jthread probe([&] { (void)pgExec(url, "CREATE TABLE sync_probe ()"); });
    const std::string syncWaits =
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'";
    ASSERT_EQ(waitForCount(url, syncWaits, 1), 1);
    ASSERT_EQ(pgExec(url, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                          "wait_event = 'SyncRep'"),
              std::nullopt);
  }
  for (const char* symbol : {"AAPL", "MSFT"}) {
    SCOPED_TRACE(symbol);
    const HttpReply r = httpGet(svc.port(), std::string("/api/refresh/") + symbol);
    EXPECT_EQ(r.status, 504) << r.body;
    EXPECT_NE(r.body.find("结果未知"), std::string::npos) << r.body;
    EXPECT_FALSE(r.hasHeader("Retry-After"));
  }
  // Counted as neither stored nor failed: they may be either.
  const std::string metrics = httpGet(svc.adminPort(), "/metrics").body;
  EXPECT_EQ(metricSample(metrics, R"(stock_dashboard_refreshes_total{result="unknown"})"), 2);
  EXPECT_EQ(metricSample(metrics, R"(stock_dashboard_refreshes_total{result="failed"})"), 1);
  EXPECT_EQ(metricSample(metrics, R"(stock_dashboard_refreshes_total{result="stored"})"), 1);
}

// The connections are those the README counts: none left from start-up, a burst of reads on
// cold threads opens each thread's share and not twice it (connections still being made
// count), and once every serving thread has read and refreshed and the admin port has
// probed, N × (pool + 1) + pool + 1, the last one the change stream's.
TEST_F(PgFault, TheServiceHoldsTheConnectionsTheReadmeCounts) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string url = database("count");
  constexpr int kPool = 1;
  // No read may wait long enough to open more by right: only the cold start is tested. The
  // burst's connections from one address, each closed by the client before the server has
  // counted it gone, stay clear of the cap.
  ServiceOptions options = on(url, {{"DATABASE_POOL", std::to_string(kPool)},
                                    {"STOCK_TEST_LIMITS", "pg_stalled_after=5000"},
                                    {"CONN_LIMIT_PER_ADDR", "1000"}});
  options.adminPort = true;
  int threads = 2;
  auto cores = std::make_unique<OnCores>(threads);
  if (!*cores) cores = std::make_unique<OnCores>(threads = 1);
  ASSERT_TRUE(*cores);
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();

  EXPECT_EQ(waitForCount(url, kServiceConnections, 1, 5s, /*exactly=*/true), 1)
      << "more than the change stream's after start-up";

  // 100 reads, 60 at once, on threads that have no connection yet.
  std::atomic<int> left{100};
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> clients;
  for (int c = 0; c < 60; ++c) {
    clients.emplace_back([&] {
      while (left-- > 0) {
        const HttpReply r = httpGet(svc.port(), "/api/stock/COLD");
        std::lock_guard<std::mutex> hold(mutex);
        if (r.status != 404) wrong.push_back(std::to_string(r.status) + " " + r.body);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
  EXPECT_EQ(waitForCount(url, kServiceConnections, threads * kPool + 1, 2s, true),
            threads * kPool + 1)
      << "readers opened beyond the pool";

  for (int i = 0; i < threads; ++i) {
    ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200) << svc.log();
  }
  ASSERT_EQ(httpGet(svc.adminPort(), "/readyz").status, 200);
  const int counted = threads * (kPool + 1) + kPool + 1;
  EXPECT_EQ(waitForCount(url, kServiceConnections, counted, 5s, true), counted);
}

// Readers opened above the pool while the thread's were stuck are closed once they have
// gone pg_reader_idle without a query (60 s unless a test says); the pool's own stay.
TEST_F(PgFault, ReadersAboveThePoolCloseWhenIdleAndThePoolStays) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string url = database("shrink");
  OnCores one(1);
  ASSERT_TRUE(one);
  TestService svc(on(url, {{"DATABASE_POOL", "1"}, {"STOCK_TEST_LIMITS", "pg_reader_idle=1000"}}));
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ(waitForCount(url, kServiceConnections, 1, 5s, true), 1);  // the change stream's

  {
    // The second read, another route's, finds the first's connection stuck and gets one of
    // its own. (One of the same route would queue behind the first: a route's reads hold the
    // pool's half at most, here its one connection.)
    PgSession lock(url);
    ASSERT_EQ(lock.exec("BEGIN; LOCK TABLE financials, stocks IN ACCESS EXCLUSIVE MODE"),
              std::nullopt);
    HttpReply held[2];
    std::jthread first([&] { held[0] = httpGet(svc.port(), "/api/financials/AAPL"); });
    ASSERT_EQ(waitForCount(url, kWaitingOnLocks, 1), 1);
    std::jthread second([&] { held[1] = httpGet(svc.port(), "/api/stock/AAPL"); });
    ASSERT_EQ(waitForCount(url, kWaitingOnLocks, 2), 2);
    ASSERT_EQ(lock.exec("COMMIT"), std::nullopt);
    first.join();
    second.join();
    for (const HttpReply& r : held) ASSERT_EQ(r.status, 404) << r.body;
  }
  const auto idleSince = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForCount(url, kServiceConnections, 3, 1s, true), 3);
  EXPECT_EQ(waitForCount(url, kServiceConnections, 2, 10s, true), 2) << "the extra reader stayed";
  EXPECT_GE(std::chrono::steady_clock::now() - idleSince, 900ms) << "closed before it was idle";
  EXPECT_EQ(httpGet(svc.port(), "/api/stock/AAPL").status, 404);
  EXPECT_EQ(waitForCount(url, kServiceConnections, 2, 1500ms, true), 2) << "the pool's own went";
}

// The change stream's listener reads each row it hears of on a connection with the session
// settings every connection has: a row it can't read (the table locked from outside, past
// lock_timeout) tells every stream to resync, where the change was dropped unseen and the
// listener waited on the lock for ever. Once the lock goes, refreshes arrive again.
TEST_F(PgFault, StreamsAreToldToResyncWhenTheListenerCannotReadARowItHeardOf) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string url = database("heard");
  TestService svc(on(url));
  ASSERT_TRUE(svc.start()) << svc.log();
  Stream s(svc.port());
  ASSERT_TRUE(s.readOpening());
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200) << svc.log();
  ASSERT_TRUE(s.readEvents("stock", 1)) << s.got;

  PgSession lock(url);
  ASSERT_EQ(lock.exec("BEGIN; LOCK TABLE stocks IN ACCESS EXCLUSIVE MODE"), std::nullopt);
  // Another process's refresh, as its commit tells the listeners.
  ASSERT_EQ(pgExec(url, "SELECT pg_notify('stock_changes', 'AAPL')"), std::nullopt);
  EXPECT_TRUE(s.readEvents("resync", 1, 10s)) << s.got << svc.log();
  EXPECT_EQ(countEvents(s.blocks(), "stock"), 1u) << s.got;
  ASSERT_EQ(lock.exec("COMMIT"), std::nullopt);

  // The row changed from outside, as another process's refresh changes it.
  ASSERT_EQ(pgExec(url, "UPDATE stocks SET current_price = 1234.5 WHERE symbol = 'AAPL'; "
                        "SELECT pg_notify('stock_changes', 'AAPL')"),
            std::nullopt);
  ASSERT_TRUE(s.readEvents("stock", 2)) << s.got;
  EXPECT_NE(s.blocks().back().data.find("1234.5"), std::string::npos) << s.got;
}

// A stop whose drain ends while reads and refreshes still wait on a lock, DATABASE_TIMEOUT
// far beyond it: the event loops are destroyed with those calls suspended, some waiting for
// their thread's write connection, and the process ends as a stop does, status 0 after its
// last line, having touched nothing that went with them (the sanitizer builds watch).
TEST_F(PgFault, AStopEndsCleanlyWithReadsAndRefreshesHeldByALockPastTheDrain) {
  ASSERT_NO_FATAL_FAILURE(startCluster());
  const std::string url = database("drain");
  int threads = 2;
  auto cores = std::make_unique<OnCores>(threads);
  if (!*cores) cores = std::make_unique<OnCores>(threads = 1);
  ASSERT_TRUE(*cores);
  TestService svc(on(url, {{"DATABASE_TIMEOUT", "600"},
                           {"DATABASE_POOL", "1"},
                           {"STOCK_TEST_LIMITS", "stop_bound=300"}}));
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_EQ(httpGet(svc.port(), "/api/refresh/AAPL").status, 200) << svc.log();

  PgSession lock(url);
  ASSERT_EQ(lock.exec("BEGIN; LOCK TABLE stocks IN ACCESS EXCLUSIVE MODE"), std::nullopt);
  // Connections go round the threads in turn: each gets reads and two refreshes, the second
  // waiting for the first's write connection.
  std::vector<std::jthread> clients;
  for (int i = 0; i < 6 * threads; ++i) {
    const char* target = i % 3 == 2 ? "/api/refresh/AAPL" : "/api/stock/AAPL";
    clients.emplace_back([&svc, target] { (void)httpGet(svc.port(), target); });
  }
  // A read and a refresh of each thread on the server, waiting.
  ASSERT_GE(waitForCount(url, kWaitingOnLocks, 2 * threads), 2 * threads) << svc.log();
  svc.signal(SIGTERM);
  const std::optional<int> status = svc.waitExit(20s);
  ASSERT_TRUE(status.has_value()) << svc.log();
  EXPECT_EQ(*status, 0) << svc.log();
  EXPECT_NE(svc.log().find("🛑"), std::string::npos) << svc.log();
}
