// The refresh route through HAProxy under every spelling the service routes to it (it decodes
// each percent escape, "%2F" too): each is held to the per-address limit, and none is sent
// to a second process when the first stops answering. A process stopped with SIGSTOP
// outlives the balancer's patience; resumed, it does not run the refreshes it was sent.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/fleet/balancer.h"
#include "tests/support/http_client.h"
#include "tests/support/metric_sample.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

namespace {

namespace fs = std::filesystem;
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
  const int admin = freePort();
  o.environment = {{"ADMIN_PORT", std::to_string(admin)}};
  TestService svc(o);
  ASSERT_TRUE(svc.start()) << svc.log();
  const std::array<std::pair<int, int>, 3> servers = {
      {{svc.port(), admin}, {svc.port(), admin}, {svc.port(), admin}}};

  std::vector<std::vector<std::string>> cases;
  for (const char* s : kSpellings) cases.push_back({s});
  cases.emplace_back(std::begin(kSpellings), std::end(kSpellings));  // in turn, one count
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto& spellings = cases[c];
    SCOPED_TRACE(spellings.size() == 1 ? spellings[0] : "every spelling in turn");
    const Balancer lb(freePort(), servers, {{"REFRESH_LIMIT", std::to_string(kLimit)}});
    ASSERT_TRUE(lb.waitReady());
    const std::string symbol = "LIMIT" + std::to_string(c);
    std::vector<int> statuses;
    for (int i = 0; i < 2 * kLimit; ++i) {
      statuses.push_back(httpGet(lb.port(), spellings[i % spellings.size()] + symbol).status);
    }
    std::vector<int> expected(kLimit, 200);
    expected.resize(2 * kLimit, 429);
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(klinesOf(svc.db(), symbol), 100L * kLimit);
  }
}

// Connections to the local port that are open both ways and hold bytes not yet read: a
// stopped process's requests whose sender has not closed them.
int unreadOpenConnections(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const std::size_t colon = local.rfind(':');
      const std::size_t rx = queues.find(':');
      if (colon == std::string::npos || rx == std::string::npos) continue;
      const bool established = state == "01";
      if (established && std::stoi(local.substr(colon + 1), nullptr, 16) == port &&
          std::stoul(queues.substr(rx + 1), nullptr, 16) > 0) {
        ++n;
      }
    }
  }
  return n;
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

// For each spelling, a process is stopped and three refreshes sent at once: the balancer
// deals one to each process, so the stopped one gets one (two while the last one stopped is
// still out of the rotation). It is answered 504 at REFRESH_TIMEOUT and sent nowhere else;
// resumed, the process finds its client gone and does not run it. Every refresh is stored
// at most once, and exactly once when answered 200.
TEST(FleetRefresh, ARefreshOnAStoppedProcessIsNeitherSentAgainNorRunOnceItResumes) {
  if (!haveHaproxy()) GTEST_SKIP() << "needs haproxy (Debian package haproxy)";
  std::string pattern = (fs::temp_directory_path() / "stock-stopped-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // The processes' shared folder and database, gone after them also when the test fails.
  struct Cleanup {
    fs::path dir;
    std::string database;
    ~Cleanup() {
      dropRunDatabase(database);
      fs::remove_all(dir);
    }
  } const cleanup{pattern, "stopped_" + std::to_string(::getpid())};
  const fs::path& work = cleanup.dir;
  const std::string databaseUrl = createRunDatabase(cleanup.database);
  std::array<std::pair<int, int>, 3> ports;
  std::array<std::unique_ptr<TestService>, 3> procs;
  for (int i = 0; i < 3; ++i) {
    ports[i] = {freePort(), freePort()};
    ServiceOptions o;
    o.port = std::to_string(ports[i].first);
    o.workDir = work;
    o.environment = {{"ADMIN_PORT", std::to_string(ports[i].second)}};
    if (usingPostgres()) o.environment.emplace_back("DATABASE_URL", databaseUrl);
    procs[i] = std::make_unique<TestService>(o);
    ASSERT_TRUE(procs[i]->start()) << procs[i]->log();
  }
  const Balancer lb(freePort(), ports, {{"REFRESH_LIMIT", "1000000"}, {"REFRESH_TIMEOUT", "2s"}});
  ASSERT_TRUE(lb.waitReady());
  const TestDb db(work / "stock.db", databaseUrl);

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
      replies.push_back(std::async(std::launch::async, [&, target = kSpellings[c] + symbols.back()] {
        return httpGet(lb.port(), target);
      }));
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
