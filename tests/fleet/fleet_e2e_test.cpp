// A fleet on one machine: three processes on one database behind HAProxy with the project's
// own configuration, under steady load of reads and refreshes from many clients. Each process
// is restarted in turn with SIGTERM (no request may fail), then one is killed with SIGKILL
// (only what was in flight on it may fail); every answered refresh is stored, whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/fleet/balancer.h"
#include "tests/support/http_client.h"
#include "tests/support/load_client.h"
#include "tests/support/metric_sample.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSymbols = 10;
std::string symbolName(int i) { return "FLEET" + std::to_string(i); }

enum Phase { kSteady, kRolling, kKilling };

TEST(Fleet, RollingRestartLosesNoRequestAndAKillOnlyWhatWasInFlight) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // What it checks is the processes' stop and the balancer's checks, on their real timing;
  // slowed several times over, the probes' half-second intervals no longer fit. The service's
  // own code runs under the sanitizers in every other suite.
  GTEST_SKIP() << "timing-bound: run in the plain build";
#endif
  if (!haveHaproxy()) GTEST_SKIP() << "needs haproxy (Debian package haproxy)";
  std::string pattern = (fs::temp_directory_path() / "stock-fleet-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path work = pattern;
  // One database for the three: the file in their shared folder, or on PostgreSQL this one.
  const std::string database = "fleet_" + std::to_string(::getpid());
  const std::string databaseUrl = createRunDatabase(database);
  std::array<std::pair<int, int>, 3> ports;
  std::array<std::unique_ptr<TestService>, 3> procs;
  for (int i = 0; i < 3; ++i) {
    ServiceOptions o;
    o.workDir = work;
    o.adminPort = true;
    // Restarted, each comes back where the balancer's configuration has it.
    o.samePortsOnRestart = true;
    // HAProxy's address exempt from the cap per address, as deploy/haproxy.cfg says.
    o.environment = {{"SHUTDOWN_DELAY", "2"}, {"CONN_LIMIT_EXEMPT", "127.0.0.1"}};
    if (usingPostgres()) o.environment.emplace_back("DATABASE_URL", databaseUrl);
    procs[i] = std::make_unique<TestService>(o);
    ASSERT_TRUE(procs[i]->start()) << procs[i]->log();
    ports[i] = {procs[i]->port(), procs[i]->adminPort()};
  }
  // The clients all come from 127.0.0.1: the per-address refresh limit would stop them.
  const auto balancer = startBalancer(ports, {{"REFRESH_LIMIT", "1000000"}});
  ASSERT_NE(balancer, nullptr);
  const Balancer& lb = *balancer;
  for (int i = 0; i < kSymbols; ++i) {
    ASSERT_EQ(httpGet(lb.port(), "/api/refresh/" + symbolName(i)).status, 200);
  }

  std::atomic<int> phase{kSteady};
  std::array<std::atomic<int>, 3> failedIn{};
  std::array<std::atomic<int>, kSymbols> refreshed{};
  std::mutex firstMutex;
  std::vector<std::string> firstFailures;
  const auto check = [&](const std::string& target, const HttpReply& r) -> std::string {
    if (r.status == 200) {
      if (target.starts_with("/api/refresh/")) ++refreshed[std::stoi(target.substr(18))];
      return "";
    }
    ++failedIn[phase.load()];
    std::lock_guard<std::mutex> lock(firstMutex);
    if (firstFailures.size() < 5) firstFailures.push_back(target + ": " + std::to_string(r.status));
    return "status " + std::to_string(r.status);
  };
  const auto next = [](int conn, int i) {
    const unsigned h = static_cast<unsigned>(conn) * 2654435761u + static_cast<unsigned>(i) * 40503u;
    const std::string symbol = symbolName(static_cast<int>((h / 20) % kSymbols));
    if (h % 20 == 0) return "/api/refresh/" + symbol;
    switch ((h / 7) % 4) {
      case 0: return std::string("/api/stocks");
      case 1: return "/api/stock/" + symbol;
      case 2: return "/api/kline/" + symbol;
      default: return "/api/indicators/" + symbol;
    }
  };
  LoadOptions load;
  load.port = lb.port();
  load.connections = 48;
  load.until = Clock::now() + 600s;  // ended below, once the faults are done
  std::atomic<bool> done{false};
  LoadResult result;
  std::array<std::int64_t, 3> brokenIn{};  // connections that broke instead of an answer
  std::thread clients([&] {
    // In short rounds, so that a connection that breaks (the client's failure, not an answer
    // the check saw) is known to a quarter of a second: it counts in the phase the round
    // touched last of steady, rolling, killing.
    while (!done) {
      load.until = Clock::now() + 250ms;
      const int before = phase.load();
      const LoadResult r = runLoad(load, next, check);
      const int during = std::max(before, phase.load());
      brokenIn[during] += r.sent - r.answered;
      for (const auto& f : r.firstFailures) {
        if (f.find(": status ") != std::string::npos) continue;
        std::lock_guard<std::mutex> lock(firstMutex);
        if (firstFailures.size() < 5) firstFailures.push_back(f);
      }
      result.sent += r.sent;
      result.answered += r.answered;
      result.failures += r.failures;
    }
  });
  // Steady load a while before the faults, and between them below: times of the load itself.
  std::this_thread::sleep_for(2s);

  // A process started again is back in the rotation (checked up: rise 2 × 500 ms) once the
  // balancer has sent it requests: it counts them from none.
  const auto backInRotation = [&](int i) {
    return waitUntil(
        [&] {
          return metricTotal(httpGet(ports[i].second, "/metrics").body,
                             "stock_dashboard_http_requests_total") > 0;
        },
        20s, 50ms);
  };
  phase = kRolling;
  for (int i = 0; i < 3; ++i) {
    procs[i]->signal(SIGTERM);
    const auto status = procs[i]->waitExit(20s);
    ASSERT_TRUE(status.has_value()) << procs[i]->log();
    EXPECT_EQ(*status, 0) << procs[i]->log();
    ASSERT_TRUE(procs[i]->start()) << procs[i]->log();
    EXPECT_TRUE(backInRotation(i)) << "process " << i << " was never sent a request again";
  }
  phase = kSteady;
  std::this_thread::sleep_for(1s);
  phase = kKilling;
  procs[1]->kill();
  // Down long enough for the checks to take it out (fall 2 × 500 ms): the requests in flight
  // on it fail, and none after that.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(procs[1]->start()) << procs[1]->log();
  EXPECT_TRUE(backInRotation(1)) << "the killed process was never sent a request again";
  phase = kSteady;
  std::this_thread::sleep_for(1s);
  done = true;
  clients.join();

  int answeredRefreshes = 0;
  for (auto& n : refreshed) answeredRefreshes += n;
  const auto failed = [&](Phase p) { return failedIn[p] + brokenIn[p]; };
  std::cout << "fleet: " << result.sent << " requests sent, " << result.answered << " answered; "
            << failed(kRolling) << " failed during the rolling restart, " << failed(kKilling)
            << " during the kill (in flight on the killed process), " << failed(kSteady)
            << " otherwise; " << answeredRefreshes << " refreshes answered\n";
  for (const auto& f : firstFailures) std::cout << "  failed: " << f << "\n";
  EXPECT_EQ(failed(kRolling), 0);
  EXPECT_EQ(failed(kSteady), 0);
  EXPECT_EQ(result.failures, failed(kRolling) + failed(kKilling) + failed(kSteady));
  EXPECT_GT(result.answered, 1000);
  EXPECT_GT(answeredRefreshes, 0);

  // Every answered refresh is stored whole (plus the seeding one per symbol); one that was
  // cut off by the kill may be stored too, but never in part.
  const TestDb db(work / "stock.db", databaseUrl);
  int stored = 0;
  for (int i = 0; i < kSymbols; ++i) {
    SCOPED_TRACE(symbolName(i));
    const auto rows = querySql(db, "SELECT (SELECT count(*) FROM klines WHERE symbol = '" +
                                       symbolName(i) + "'), (SELECT count(*) FROM indicators " +
                                       "WHERE symbol = '" + symbolName(i) + "')");
    ASSERT_EQ(rows.size(), 1u);
    const long klines = std::stol(rows[0][0]);
    EXPECT_EQ(klines % 100, 0);
    EXPECT_EQ(std::stol(rows[0][1]), klines);
    EXPECT_GE(klines, 100L * (refreshed[i] + 1));
    stored += static_cast<int>(klines / 100) - 1;
  }
  std::cout << "fleet: " << stored << " refreshes stored of " << answeredRefreshes
            << " answered\n";
  EXPECT_LE(stored - answeredRefreshes, failed(kKilling));
  for (auto& p : procs) p.reset();
  dropRunDatabase(database);
  fs::remove_all(work);
}

}  // namespace
