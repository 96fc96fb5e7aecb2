// The soak: for about a minute, many clients read and refresh at once, first 1,000
// connections open together, then a steady crowd. Every answer must be whole and right, and
// at the end the tables hold exactly what the answered refreshes stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "tests/support/load_client.h"
#include "tests/support/raw_client.h"
#include "tests/support/service.h"
#include "tests/support/sql.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSymbols = 10;
constexpr int kBurstConnections = 1000;

std::string symbolName(int i) { return "SOAK" + std::to_string(i); }

// Whether a JSON object has exactly these keys, in this order.
bool hasKeys(const boost::json::value& v, std::initializer_list<const char*> keys) {
  if (!v.is_object() || v.get_object().size() != keys.size()) return false;
  auto it = v.get_object().begin();
  for (const char* key : keys) {
    if (it->key() != key) return false;
    ++it;
  }
  return true;
}

bool allElements(const boost::json::value& v, std::size_t count,
                 std::initializer_list<const char*> keys) {
  if (!v.is_array() || v.get_array().size() != count) return false;
  for (const auto& e : v.get_array()) {
    if (!hasKeys(e, keys)) return false;
  }
  return true;
}

const std::initializer_list<const char*> kStockKeys = {
    "id", "symbol", "name", "current_price", "change", "change_percent", "market_cap",
    "pe_ratio", "roe", "debt_ratio", "update_time"};

// What each kind of request must get back; counts refreshes that answered 200.
struct Checker {
  std::string page;
  std::array<std::atomic<int>, kSymbols> refreshed{};

  std::string operator()(const std::string& target, const HttpReply& r) {
    if (r.status != 200) return "status " + std::to_string(r.status) + ": " + r.body.substr(0, 200);
    if (target == "/") return r.body == page ? "" : "not the page";
    if (r.header("Content-Type") != "application/json") return "type " + r.header("Content-Type");
    if (r.body.empty() || r.body.back() != '\n') return "no line feed at the end";
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(r.body, ec);
    if (ec) return "not JSON: " + ec.message();
    const auto symbolAt = [&](std::string_view prefix) {
      return std::stoi(target.substr(prefix.size() + 4));  // after "SOAK"
    };
    if (target == "/api/stocks") {
      return allElements(v, kSymbols, kStockKeys) ? "" : "not the ten stocks";
    }
    if (target.starts_with("/api/search")) {
      return v.is_array() && !v.get_array().empty() &&
                     hasKeys(v.get_array()[0], {"change_percent", "current_price", "name", "symbol"})
                 ? ""
                 : "not a list of hits";
    }
    if (target.starts_with("/api/stock/")) {
      return hasKeys(v, kStockKeys) && v.at("symbol") == target.substr(11).c_str() ? ""
                                                                                 : "not the stock";
    }
    if (target.starts_with("/api/kline/")) {
      return allElements(v, 100, {"symbol", "date", "open", "high", "low", "close", "volume"})
                 ? ""
                 : "not 100 candles";
    }
    if (target.starts_with("/api/indicators/")) {
      return allElements(v, 100, {"id", "symbol", "date", "rsi", "macd", "macd_signal", "ma5",
                                  "ma10", "ma20", "update_time"})
                 ? ""
                 : "not 100 indicator days";
    }
    if (target.starts_with("/api/refresh/")) {
      if (!hasKeys(v, {"message", "price", "symbol", "update_time"}) ||
          v.at("message") != "数据刷新成功" || v.at("symbol") != target.substr(13).c_str()) {
        return "not the success object";
      }
      ++refreshed[symbolAt("/api/refresh/")];
      return "";
    }
    return "unexpected target";
  }
};

// A deterministic mix: mostly reads of every kind, one request in `refreshEvery` a refresh.
std::string mixedTarget(int connection, int i, int refreshEvery) {
  const unsigned h = static_cast<unsigned>(connection) * 2654435761u + static_cast<unsigned>(i) * 40503u;
  const std::string symbol = symbolName(static_cast<int>(h % kSymbols));
  if (h % static_cast<unsigned>(refreshEvery) == 0) return "/api/refresh/" + symbol;
  switch ((h / 7) % 7) {
    case 0: return "/api/stocks";
    case 1: return "/api/search?q=SOAK";
    case 2: return "/api/stock/" + symbol;
    case 3: return "/api/kline/" + symbol;
    case 4: return "/api/indicators/" + symbol;
    case 5: return "/";
    default: return "/api/search?q=%25_";
  }
}

TEST(Soak, ManyClientsReadingAndRefreshingForAMinuteGetOnlyRightAnswers) {
  // 1,000 connections need that many descriptors here and in the server, which inherits ours.
  if (!raiseOpenFileLimit(2 * kBurstConnections + 200)) {
    GTEST_SKIP() << "needs " << 2 * kBurstConnections + 200 << " file descriptors";
  }
  const char* env = std::getenv("SOAK_SECONDS");
  const auto duration = std::chrono::seconds(env != nullptr ? std::atoi(env) : 50);

  // This test is about right answers under a crowd, not about shedding it: with both soaks, a
  // sanitizer build and the rest of the suite sharing the machine, reads queued behind a
  // thousand others in the database pipelines outwaited the 2 s deadline. The deadline's 503
  // has tests of its own; a query lost outright would still fail here, after the longer wait.
  ServiceOptions options;
  options.environment.emplace_back("DATABASE_TIMEOUT", "60");
  // The crowd comes from 127.0.0.1, one address: exempt from the cap per address.
  options.environment.emplace_back("CONN_LIMIT_EXEMPT", "127.0.0.1");
  TestService svc(options);
  ASSERT_TRUE(svc.start()) << svc.log();
  const auto start = Clock::now();
  Checker check;
  {
    std::ifstream in(svc.dir() / "templates" / "index.html", std::ios::binary);
    check.page.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Every symbol exists before the crowd comes, so every read has rows to answer.
  for (int i = 0; i < kSymbols; ++i) {
    ASSERT_EQ(check("/api/refresh/" + symbolName(i), httpGet(svc.port(), "/api/refresh/" + symbolName(i))), "");
  }

  // 1,000 connections at once, each with a few requests, while the server's sockets are counted.
  std::atomic<bool> burstDone{false};
  std::atomic<int> mostSockets{0};
  std::thread counter([&] {
    while (!burstDone) {
      mostSockets = std::max(mostSockets.load(), openSockets(svc.pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  LoadOptions burst;
  burst.port = svc.port();
  burst.connections = kBurstConnections;
  burst.requestsPerConnection = 3;
  burst.allConnectedFirst = true;
  const LoadResult b = runLoad(burst, [](int c, int i) { return mixedTarget(c, i, 20); }, std::ref(check));
  burstDone = true;
  counter.join();

  // Then a steady crowd until the time is up.
  LoadOptions crowd;
  crowd.port = svc.port();
  crowd.connections = 200;
  // However long the burst took (minutes, in a sanitizer build on a slow disk), the crowd
  // gets its own stretch.
  crowd.until = std::max(start + duration, Clock::now() + 10s);
  const LoadResult c = runLoad(crowd, [](int conn, int i) { return mixedTarget(conn, i, 50); },
                               std::ref(check));
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);

  int refreshes = 0;
  for (auto& n : check.refreshed) refreshes += n;
  std::cout << "soak: " << took.count() << " s, burst " << b.connected << " connections ("
            << mostSockets << " server sockets at most), " << b.sent + c.sent << " requests sent, "
            << b.answered + c.answered << " answered, " << b.failures + c.failures
            << " failed, " << refreshes << " refreshes stored\n";
  for (const LoadResult* r : {&b, &c}) {
    for (const auto& f : r->firstFailures) ADD_FAILURE() << f;
  }
  EXPECT_EQ(b.connected, kBurstConnections);
  EXPECT_GE(mostSockets, kBurstConnections);  // all of them open in the server at once
  EXPECT_EQ(b.failures + c.failures, 0);
  EXPECT_EQ(b.answered, b.sent);
  EXPECT_EQ(c.answered, c.sent);
  // Every client of the crowd got through at least once; how many more depends on the
  // machine (a sanitizer build on two cores manages a few thousand in all), so no rate is
  // asserted here.
  EXPECT_GE(c.sent, crowd.connections);
  EXPECT_GT(refreshes, 0);

  // Exactly what the answered refreshes stored, symbol by symbol.
  for (int i = 0; i < kSymbols; ++i) {
    SCOPED_TRACE(symbolName(i));
    const auto rows = querySql(svc.db(),
                               "SELECT (SELECT count(*) FROM stocks WHERE symbol = '" + symbolName(i) +
                                   "'), (SELECT count(*) FROM klines WHERE symbol = '" + symbolName(i) +
                                   "'), (SELECT count(*) FROM indicators WHERE symbol = '" +
                                   symbolName(i) + "')");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_EQ(std::stoll(rows[0][1]), 100LL * check.refreshed[i]);
    EXPECT_EQ(std::stoll(rows[0][2]), 100LL * check.refreshed[i]);
  }
  EXPECT_EQ(countRows(svc.db(), "klines"), 100LL * refreshes);
  if (!usingPostgres()) {  // the SQLite file's own check; PostgreSQL has none to ask
    EXPECT_EQ(querySql(svc.db(), "PRAGMA integrity_check")[0][0], "ok");
  }
}

}  // namespace
