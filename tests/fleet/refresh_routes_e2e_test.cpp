// The refresh route through HAProxy under every spelling the service routes to it (it decodes
// each percent escape, "%2F" too): each is held to the per-address limit, and none is sent
// to a second process when the first stops answering. A process stopped with SIGSTOP
// outlives the balancer's patience; resumed, it does not run the refreshes it was sent.
#include <gtest/gtest.h>


#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fleet/balancer.h"
#include "tests/fleet/fleet_processes.h"
#include "tests/support/http_client.h"
#include "tests/support/metric_sample.h"
#include "tests/support/raw_client.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Prefixes the service takes for "/api/refresh/": the symbol follows.
const char* const kSpellings[] = {
    "/api/refresh/",
    "/api/%72efresh/",
    "/%61pi/refresh/",
    "/api/refresh%2F",
    "/api/refresh%2f",
    "/%61%70%69%2f%72%65%66%72%65%73%68%2F",
};

long klinesOf(const TestDb& db, const std::string& symbol) {
  const auto rows = querySql(db, "SELECT count(*) FROM klines WHERE symbol = '" + symbol + "'");
  return rows.size() == 1 ? std::stol(rows[0][0]) : -1;
}

// REFRESH_LIMIT refreshes from one address in 10 s are let through and stored, the rest
// answered 429, whichever way each is spelled; the spellings share the one count. A fresh
// balancer for each row starts its count at 0.
TEST(FleetRefresh, EverySpellingOfTheRouteIsHeldToTheOneLimit) {
  if (!haveHaproxy()) GTEST_SKIP() << "needs haproxy (Debian package haproxy)";
  constexpr int kLimit = 3;
  ServiceOptions o;
  o.adminPort = true;
  // HAProxy's address exempt from the cap per address, as deploy/haproxy.cfg says.
  o.environment.emplace_back("CONN_LIMIT_EXEMPT", "127.0.0.1");
  TestService svc(o);
  ASSERT_TRUE(svc.start()) << svc.log();
  const std::pair<int, int> server = {svc.port(), svc.adminPort()};
  const std::array<std::pair<int, int>, 3> servers = {server, server, server};

  std::vector<std::vector<std::string>> cases;
  for (const char* s : kSpellings) cases.push_back({s});
  cases.emplace_back(std::begin(kSpellings), std::end(kSpellings));  // in turn, one count
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto& spellings = cases[c];
    SCOPED_TRACE(spellings.size() == 1 ? spellings[0] : "every spelling in turn");
    const auto lb = startBalancer(servers, {{"REFRESH_LIMIT", std::to_string(kLimit)}});
    ASSERT_NE(lb, nullptr);
    const std::string symbol = "LIMIT" + std::to_string(c);
    std::vector<int> statuses;
    for (int i = 0; i < 2 * kLimit; ++i) {
      statuses.push_back(httpGet(lb->port(), spellings[i % spellings.size()] + symbol).status);
    }
    std::vector<int> expected(kLimit, 200);
    expected.resize(2 * kLimit, 429);
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(klinesOf(svc.db(), symbol), 100L * kLimit);
  }
}

// The series' value on a process's admin port; 0 when it has none yet.
double refreshesCounted(int admin, const char* result) {
  const double n = metricSample(httpGet(admin, "/metrics").body,
                                std::string("stock_dashboard_refreshes_total{result=\"") +
                                    result + "\"}");
  return n < 0 ? 0 : n;
}

double refreshesSeen(int admin) {
  return refreshesCounted(admin, "stored") + refreshesCounted(admin, "failed") +
         refreshesCounted(admin, "abandoned");
}

// For each spelling, a process is stopped and three refreshes sent at once, before the
// checks see it stop: the balancer deals the stopped one at least one (the one stopped
// last may still be out of the rotation, never this one). That refresh is answered 504 at
// REFRESH_TIMEOUT and sent nowhere else; resumed, the process finds its client gone and
// does not run it. Every refresh is stored at most once, and exactly once when answered 200.
TEST(FleetRefresh, ARefreshOnAStoppedProcessIsNeitherSentAgainNorRunOnceItResumes) {
  if (!haveHaproxy()) GTEST_SKIP() << "needs haproxy (Debian package haproxy)";
  FleetProcesses fleet("stopped");
  ASSERT_NO_FATAL_FAILURE(fleet.start());
  auto& procs = fleet.procs;
  const auto& ports = fleet.ports;
  const auto lb = startBalancer(ports, {{"REFRESH_LIMIT", "1000000"}, {"REFRESH_TIMEOUT", "2s"}});
  ASSERT_NE(lb, nullptr);
  const TestDb db = fleet.db();

  for (std::size_t c = 0; c < std::size(kSpellings); ++c) {
    SCOPED_TRACE(kSpellings[c]);
    TestService& stopped = *procs[c % 3];
    const int admin = ports[c % 3].second;
    const double seenBefore = refreshesSeen(admin);
    const double abandonedBefore = refreshesCounted(admin, "abandoned");
    ASSERT_TRUE(stopped.pause());
    std::vector<std::string> symbols;
    std::vector<std::future<HttpReply>> replies;
    for (int k = 0; k < 3; ++k) {
      symbols.push_back("STOP" + std::to_string(c) + "X" + std::to_string(k));
      const std::string target = kSpellings[c] + symbols.back();
      replies.push_back(
          std::async(std::launch::async, [&lb, target] { return httpGet(lb->port(), target); }));
    }
    std::vector<int> statuses;
    for (auto& r : replies) statuses.push_back(r.get().status);
    // The balancer closes its side just after it answers 504; a process resumed between the
    // two would still find its client there.
    const int port = ports[c % 3].first;
    for (const auto giveUp = Clock::now() + 10s;
         unreadOpenConnections(port) > 0 && Clock::now() < giveUp;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(unreadOpenConnections(port), 0);
    stopped.resume();
    const auto timedOut = std::count(statuses.begin(), statuses.end(), 504);
    EXPECT_GE(timedOut, 1) << "no refresh waited on the stopped process";

    // Resumed, the process takes what it was sent: once it has counted that many refreshes
    // (stored, failed or not run), each symbol has its final rows.
    const double wanted = seenBefore + static_cast<double>(std::max<long>(timedOut, 1));
    for (const auto giveUp = Clock::now() + 15s;
         refreshesSeen(admin) < wanted && Clock::now() < giveUp;) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(refreshesCounted(admin, "abandoned") - abandonedBefore,
              static_cast<double>(timedOut));
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      SCOPED_TRACE(symbols[k]);
      EXPECT_TRUE(statuses[k] == 200 || statuses[k] == 504) << statuses[k];
      EXPECT_EQ(klinesOf(db, symbols[k]), statuses[k] == 200 ? 100 : 0);
    }
  }
}

}  // namespace
