// SIMULATION=market through the real executable, on the test's clock (STOCK_TEST_CLOCK) and
// zone (TZ): what a refresh stores and the read endpoints answer, the same market from two
// processes of one seed, and the next day's refresh leaving the days before alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/json.h"
#include "tests/support/service.h"
#include "tests/support/shared_database.h"

namespace {

// 2027-01-06 is a Wednesday.
constexpr const char* kWednesdayNoon = "2027-01-06T12:00:00+08:00";
constexpr const char* kThursdayMorning = "2027-01-07T10:00:00+08:00";
constexpr const char* kSaturday = "2027-01-09T15:00:00+08:00";

// A market-mode service on clock in Asia/Shanghai; on shared's database when given.
ServiceOptions market(const std::string& clock, const std::string& seed = "42",
                      const SharedDatabase* shared = nullptr) {
  ServiceOptions o;
  o.environment = {{"TZ", "Asia/Shanghai"},
                   {"STOCK_TEST_CLOCK", clock},
                   {"SIMULATION", "market"},
                   {"MARKET_SEED", seed}};
  if (shared) shared->use(o);
  return o;
}

double number(const boost::json::value& v, const char* key) {
  return v.as_object().at(key).to_number<double>();
}
std::string text(const boost::json::value& v, const char* key) {
  return std::string(v.as_object().at(key).as_string());
}

struct Candle {
  std::string date;
  double open, high, low, close, volume;
  bool operator==(const Candle&) const = default;
};

// Every stored day's candle, oldest first.
std::vector<Candle> candlesOf(int port, const std::string& symbol) {
  const HttpReply r = httpGet(port, "/api/kline/" + symbol + "?days=1000");
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<Candle> out;
  const boost::json::value v = parseJson(r.body);
  if (!v.is_array()) return out;
  for (const auto& row : v.as_array()) {
    out.push_back({text(row, "date"), number(row, "open"), number(row, "high"), number(row, "low"),
                   number(row, "close"), number(row, "volume")});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void refresh(int port, const std::string& symbol) {
  const HttpReply r = httpGet(port, "/api/refresh/" + symbol);
  ASSERT_EQ(r.status, 200) << r.body;
}

// The market cap's text as dollars.
double capOf(const boost::json::value& stock) {
  double amount = 0;
  char unit = 0;
  EXPECT_EQ(std::sscanf(text(stock, "market_cap").c_str(), "$%lf%c", &amount, &unit), 2);
  return amount * (unit == 'T' ? 1e12 : 1e9);
}

// Market cap over price: the shares outstanding, as the quote of symbol tells them.
double sharesOf(int port, const std::string& symbol) {
  const boost::json::value stock = parseJson(httpGet(port, "/api/stock/" + symbol).body);
  return capOf(stock) / number(stock, "current_price");
}

bool inCents(double x) { return std::abs(x * 100 - std::round(x * 100)) < 1e-6; }

bool weekend(const std::string& date) {
  int y = 0;
  unsigned m = 0, d = 0;
  std::sscanf(date.c_str(), "%d-%u-%u", &y, &m, &d);
  using namespace std::chrono;
  const weekday w{sys_days{year{y} / month{m} / day{d}}};
  return w == Saturday || w == Sunday;
}

// The indicators as a reader of the stored candles computes them. The market's start from its
// origin years before; after 150 stored days what a start at the first stored close leaves is
// far below the tolerance, so only the days after those are compared.
struct Indicators {
  double ma5, ma10, ma20, dif, dea, rsi;
};
std::vector<Indicators> fromCandles(const std::vector<Candle>& k) {
  std::vector<Indicators> out;
  double e12 = k[0].close, e26 = k[0].close, dea = 0, up = 0, down = 0;
  for (std::size_t i = 0; i < k.size(); ++i) {
    auto mean = [&](std::size_t n) {
      double sum = 0;
      for (std::size_t j = i + 1 - n; j <= i; ++j) sum += k[j].close;
      return sum / static_cast<double>(n);
    };
    Indicators f{};
    if (i >= 19) f = {mean(5), mean(10), mean(20), 0, 0, 0};
    if (i > 0) {
      e12 += 2.0 / 13 * (k[i].close - e12);
      e26 += 2.0 / 27 * (k[i].close - e26);
      const double change = k[i].close - k[i - 1].close;
      up = (up * 13 + std::max(change, 0.0)) / 14;
      down = (down * 13 + std::max(-change, 0.0)) / 14;
    }
    f.dif = e12 - e26;
    dea = i == 0 ? f.dif : dea + 2.0 / 10 * (f.dif - dea);
    f.dea = dea;
    f.rsi = up + down == 0 ? 50 : 100 * up / (up + down);
    out.push_back(f);
  }
  return out;
}

TEST(MarketMode, AFirstRefreshStoresAYearOfCandlesTheirIndicatorsAQuoteAndFinancials) {
  TestService svc(market(kWednesdayNoon));
  ASSERT_TRUE(svc.start()) << svc.log();
  const int port = svc.port();
  refresh(port, "AAPL");

  const std::vector<Candle> k = candlesOf(port, "AAPL");
  ASSERT_GE(k.size(), 250u);
  EXPECT_EQ(k.back().date, "2027-01-06");
  for (std::size_t i = 0; i < k.size(); ++i) {
    SCOPED_TRACE(k[i].date);
    EXPECT_FALSE(weekend(k[i].date));
    if (i > 0) {
      EXPECT_LT(k[i - 1].date, k[i].date);
    }
    EXPECT_GE(k[i].high, std::max(k[i].open, k[i].close));
    EXPECT_LE(k[i].low, std::min(k[i].open, k[i].close));
    EXPECT_TRUE(inCents(k[i].open) && inCents(k[i].high) && inCents(k[i].low) &&
                inCents(k[i].close));
  }

  const HttpReply ind = httpGet(port, "/api/indicators/AAPL?days=1000");
  ASSERT_EQ(ind.status, 200);
  const boost::json::array rows = parseJson(ind.body).as_array();
  ASSERT_EQ(rows.size(), k.size());
  const std::vector<Indicators> want = fromCandles(k);
  for (std::size_t i = 0; i < k.size(); ++i) {
    const boost::json::value& row = rows[k.size() - 1 - i];
    SCOPED_TRACE(k[i].date);
    ASSERT_EQ(text(row, "date"), k[i].date);
    if (i >= 19) {
      EXPECT_NEAR(number(row, "ma5"), want[i].ma5, 1e-6);
      EXPECT_NEAR(number(row, "ma10"), want[i].ma10, 1e-6);
      EXPECT_NEAR(number(row, "ma20"), want[i].ma20, 1e-6);
    }
    if (i >= 150) {
      EXPECT_NEAR(number(row, "macd"), want[i].dif, 1e-4);
      EXPECT_NEAR(number(row, "macd_signal"), want[i].dea, 1e-4);
      EXPECT_NEAR(number(row, "rsi"), want[i].rsi, 1e-3);
    }
  }

  const boost::json::value stock = parseJson(httpGet(port, "/api/stock/AAPL").body);
  const double price = number(stock, "current_price");
  const double previous = k[k.size() - 2].close;
  EXPECT_EQ(price, k.back().close);
  EXPECT_NEAR(number(stock, "change"), price - previous, 1e-9);
  EXPECT_NEAR(number(stock, "change_percent"), (price - previous) / previous * 100, 1e-9);
  EXPECT_EQ(text(stock, "name"), "Apple Inc.");
  EXPECT_EQ(text(stock, "update_time").substr(0, 16), "2027-01-06 12:00");

  const HttpReply fin = httpGet(port, "/api/financials/AAPL");
  ASSERT_EQ(fin.status, 200) << fin.body;
  const boost::json::value f = parseJson(fin.body);
  const double cap = capOf(stock);
  EXPECT_NEAR(cap / number(f, "profit") / number(stock, "pe_ratio"), 1, 0.01);
  EXPECT_EQ(number(f, "roe"), number(stock, "roe"));
  const double de = number(f, "debt_to_equity");
  EXPECT_NEAR(number(stock, "debt_ratio"), de / (1 + de) * 100, 1e-9);
  EXPECT_GT(number(f, "revenue"), number(f, "profit"));
}

TEST(MarketMode, TheSameSeedAndClockGiveTheSameMarketAndAnotherSeedAnother) {
  // A Saturday: every stored day is whole, so the answers can't depend on the second.
  TestService a(market(kSaturday));
  TestService b(market(kSaturday));
  TestService other(market(kSaturday, "43"));
  for (TestService* s : {&a, &b, &other}) {
    ASSERT_TRUE(s->start()) << s->log();
    refresh(s->port(), "TSLA");
  }
  for (const char* route : {"/api/kline/TSLA?days=1000", "/api/indicators/TSLA?days=1000"}) {
    SCOPED_TRACE(route);
    const HttpReply x = httpGet(a.port(), route);
    ASSERT_EQ(x.status, 200);
    EXPECT_EQ(x.body, httpGet(b.port(), route).body);
    EXPECT_NE(x.body, httpGet(other.port(), route).body);
  }
  const boost::json::value x = parseJson(httpGet(a.port(), "/api/stock/TSLA").body);
  const boost::json::value y = parseJson(httpGet(b.port(), "/api/stock/TSLA").body);
  const boost::json::value z = parseJson(httpGet(other.port(), "/api/stock/TSLA").body);
  for (const char* key : {"current_price", "change", "change_percent", "market_cap", "pe_ratio",
                          "roe", "debt_ratio"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(x.as_object().at(key), y.as_object().at(key));
  }
  EXPECT_NE(x.as_object().at("current_price"), z.as_object().at("current_price"));
  EXPECT_EQ(httpGet(a.port(), "/api/financials/TSLA").body,
            httpGet(b.port(), "/api/financials/TSLA").body);
}

// Each stored day's id, oldest date first.
std::vector<std::string> idsOf(const TestDb& db, const char* table) {
  std::vector<std::string> ids;
  for (const auto& row : querySql(db, std::string("SELECT id FROM ") + table +
                                          " WHERE symbol = 'AAPL' ORDER BY date")) {
    ids.push_back(row[0]);
  }
  return ids;
}

// A day's refresh, then the next trading day's, on one database: the days before the first
// refresh's day are as they were, the same rows, that day is completed inside the extremes it
// ended with and written anew, and the new day is added, one row per date.
TEST(MarketMode, TheNextDaysRefreshLeavesTheDaysBeforeAloneAndCompletesTheDayBefore) {
  const struct Case {
    const char* name;
    const char* first;
    const char* next;
    const char* firstDay;
    const char* nextDay;
  } cases[] = {
      {"a Wednesday, then the Thursday after", kWednesdayNoon, kThursdayMorning, "2027-01-06",
       "2027-01-07"},
      {"a Friday, then the Monday after", "2027-01-08T14:30:00+08:00",
       "2027-01-11T09:45:00+08:00", "2027-01-08", "2027-01-11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedDatabase shared("market");
    ASSERT_FALSE(shared.work.empty());
    std::vector<Candle> before;
    std::vector<std::string> candleIds, dayIds;
    double capOverPrice[2] = {};
    {
      TestService svc(market(c.first, "42", &shared));
      ASSERT_TRUE(svc.start()) << svc.log();
      refresh(svc.port(), "AAPL");
      before = candlesOf(svc.port(), "AAPL");
      capOverPrice[0] = sharesOf(svc.port(), "AAPL");
      candleIds = idsOf(shared.db(), "klines");
      dayIds = idsOf(shared.db(), "indicators");
    }
    TestService svc(market(c.next, "42", &shared));
    ASSERT_TRUE(svc.start()) << svc.log();
    refresh(svc.port(), "AAPL");
    const std::vector<Candle> after = candlesOf(svc.port(), "AAPL");
    capOverPrice[1] = sharesOf(svc.port(), "AAPL");
    // The same shares behind another price (the cap is written to three digits or more).
    EXPECT_NEAR(capOverPrice[1] / capOverPrice[0], 1, 0.01);
    ASSERT_GE(before.size(), 250u);
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(before.back().date, c.firstDay);
    EXPECT_EQ(after.back().date, c.nextDay);
    const Candle& partial = before.back();
    const Candle& whole = after[after.size() - 2];
    ASSERT_EQ(whole.date, partial.date);
    EXPECT_EQ(whole.open, partial.open);
    EXPECT_GE(whole.high, partial.high);
    EXPECT_LE(whole.low, partial.low);
    EXPECT_GE(whole.volume, partial.volume);
    EXPECT_NE(whole, partial);
    for (std::size_t i = 0; i + 1 < before.size(); ++i) {
      ASSERT_EQ(after[i], before[i]) << before[i].date;
    }
    // The days before stay the rows they were; the completed day and the new one are new rows.
    for (const char* table : {"klines", "indicators"}) {
      SCOPED_TRACE(table);
      const std::vector<std::string>& was = table[0] == 'k' ? candleIds : dayIds;
      const std::vector<std::string> now = idsOf(shared.db(), table);
      ASSERT_EQ(now.size(), was.size() + 1);
      EXPECT_TRUE(std::equal(was.begin(), was.end() - 1, now.begin()));
      EXPECT_NE(now[now.size() - 2], was.back());
    }
    // The plain history (the 100 newest rows) covers 100 dates: one row for each.
    const boost::json::value plain = parseJson(httpGet(svc.port(), "/api/kline/AAPL").body);
    ASSERT_TRUE(plain.is_array());
    std::vector<std::string> dates;
    for (const auto& row : plain.as_array()) dates.push_back(text(row, "date"));
    ASSERT_EQ(dates.size(), 100u);
    EXPECT_EQ(std::unique(dates.begin(), dates.end()), dates.end());
  }
}

// The sessions and the market's zone decide which day is the newest and whether weekends
// trade; the quote is that day's close however it was reached.
TEST(MarketMode, TheSessionsAndTheZoneChooseTheNewestDay) {
  const struct Case {
    const char* name;
    const char* clock;
    std::vector<std::pair<std::string, std::string>> settings;
    const char* newest;
    bool weekends;
  } cases[] = {
      {"a Monday morning in Shanghai", "2027-01-11T10:00:00+08:00", {}, "2027-01-11", false},
      {"before its opening", "2027-01-11T09:00:00+08:00", {}, "2027-01-08", false},
      {"the same instant in New York, a Sunday evening", "2027-01-11T10:00:00+08:00",
       {{"MARKET_TZ", "America/New_York"}}, "2027-01-08", false},
      {"round the clock, a Saturday", "2027-01-09T15:00:00+08:00",
       {{"MARKET_SESSIONS", "always"}}, "2027-01-09", true},
      {"an evening session", "2027-01-06T21:30:00+08:00",
       {{"MARKET_SESSIONS", "21:00-23:30"}}, "2027-01-06", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o = market(c.clock);
    for (const auto& setting : c.settings) o.environment.push_back(setting);
    TestService svc(o);
    ASSERT_TRUE(svc.start()) << svc.log();
    refresh(svc.port(), "AAPL");
    const std::vector<Candle> k = candlesOf(svc.port(), "AAPL");
    ASSERT_GE(k.size(), 250u);
    EXPECT_EQ(k.back().date, c.newest);
    EXPECT_EQ(std::any_of(k.begin(), k.end(), [](const Candle& x) { return weekend(x.date); }),
              c.weekends);
    const boost::json::value stock = parseJson(httpGet(svc.port(), "/api/stock/AAPL").body);
    EXPECT_EQ(number(stock, "current_price"), k.back().close);
    EXPECT_NEAR(number(stock, "change"), k.back().close - k[k.size() - 2].close, 0.0051);
  }
}

// Refreshes of one symbol at the same time each replace the history whole: whichever stores
// last, one row per date is left, in both tables.
TEST(MarketMode, RefreshesOfOneSymbolAtOnceLeaveOneRowPerDate) {
  TestService svc(market(kSaturday));
  ASSERT_TRUE(svc.start()) << svc.log();
  refresh(svc.port(), "AAPL");  // the stocks row exists: every refresh below meets its lock
  constexpr int kRounds = 5;
  constexpr int kAtOnce = 6;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> clients;
    std::vector<int> statuses(kAtOnce);
    for (int i = 0; i < kAtOnce; ++i) {
      clients.emplace_back([&, i] { statuses[i] = httpGet(svc.port(), "/api/refresh/AAPL").status; });
    }
    for (std::thread& t : clients) t.join();
    for (int status : statuses) ASSERT_EQ(status, 200);
  }
  const std::int64_t days = static_cast<std::int64_t>(candlesOf(svc.port(), "AAPL").size());
  EXPECT_GE(days, 250);
  EXPECT_EQ(countRows(svc.db(), "klines"), days);
  EXPECT_EQ(countRows(svc.db(), "indicators"), days);
  EXPECT_EQ(countRows(svc.db(), "financials"), 1);
}

TEST(MarketMode, ClassicRowsAreReplacedByTheMarketsAtItsFirstRefresh) {
  SharedDatabase shared("market");
  ASSERT_FALSE(shared.work.empty());
  {
    ServiceOptions classic = market(kSaturday, "42", &shared);
    std::erase_if(classic.environment, [](const auto& kv) {
      return kv.first == "SIMULATION" || kv.first == "MARKET_SEED";
    });
    TestService svc(classic);
    ASSERT_TRUE(svc.start()) << svc.log();
    refresh(svc.port(), "AAPL");
    // Classic days are calendar days, weekends among them.
    const std::vector<Candle> k = candlesOf(svc.port(), "AAPL");
    ASSERT_EQ(k.size(), 100u);
    EXPECT_TRUE(std::any_of(k.begin(), k.end(), [](const Candle& c) { return weekend(c.date); }));
  }
  TestService svc(market(kSaturday, "42", &shared));
  ASSERT_TRUE(svc.start()) << svc.log();
  refresh(svc.port(), "AAPL");
  const std::vector<Candle> k = candlesOf(svc.port(), "AAPL");
  ASSERT_GE(k.size(), 250u);
  EXPECT_EQ(k.back().date, "2027-01-08");
  EXPECT_TRUE(std::none_of(k.begin(), k.end(), [](const Candle& c) { return weekend(c.date); }));
  const boost::json::value plain = parseJson(httpGet(svc.port(), "/api/indicators/AAPL").body);
  ASSERT_TRUE(plain.is_array());
  EXPECT_EQ(text(plain.as_array()[0], "date"), "2027-01-08");
  EXPECT_EQ(text(plain.as_array()[1], "date"), "2027-01-07");
}

// Another seed's days on the file are not the market's: its first refresh replaces them with
// a year of its own, the same as on a file of its own.
TEST(MarketMode, AnotherSeedsHistoryIsReplacedByAYearOfTheMarkets) {
  SharedDatabase shared("market");
  SharedDatabase fresh("market");
  ASSERT_FALSE(shared.work.empty() || fresh.work.empty());
  {
    TestService svc(market(kWednesdayNoon, "41", &shared));
    ASSERT_TRUE(svc.start()) << svc.log();
    refresh(svc.port(), "AAPL");
  }
  TestService svc(market(kThursdayMorning, "42", &shared));
  TestService alone(market(kThursdayMorning, "42", &fresh));
  ASSERT_TRUE(svc.start()) << svc.log();
  ASSERT_TRUE(alone.start()) << alone.log();
  refresh(svc.port(), "AAPL");
  refresh(alone.port(), "AAPL");
  const std::vector<Candle> k = candlesOf(svc.port(), "AAPL");
  ASSERT_GE(k.size(), 250u);
  EXPECT_EQ(k, candlesOf(alone.port(), "AAPL"));
  EXPECT_EQ(countRows(shared.db(), "klines"), static_cast<std::int64_t>(k.size()));
  EXPECT_EQ(httpGet(svc.port(), "/api/indicators/AAPL?days=300").body,
            httpGet(alone.port(), "/api/indicators/AAPL?days=300").body);
}

TEST(MarketMode, ABadSimulationSettingIsAFatalStartLine) {
  const struct Case {
    const char* simulation;
    const char* seed;  // nullptr: unset
    const char* line;
    const char* setting = nullptr;
    const char* value = nullptr;
  } cases[] = {
      {"markets", "1", "SIMULATION: not classic or market: markets"},
      {"market", "12ab", "MARKET_SEED: not an integer of 64 bits: 12ab"},
      {"market", "1", "MARKET_SESSIONS: not always", "MARKET_SESSIONS", "13:00-15:00,09:30-11:30"},
      {"market", "1", "MARKET_TZ: not a time zone", "MARKET_TZ", "Asia/Atlantis"},
      {"classic", "99999999999999999999", "MARKET_SEED: not an integer of 64 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ServiceOptions o;
    o.environment = {{"SIMULATION", c.simulation}};
    if (c.seed) o.environment.emplace_back("MARKET_SEED", c.seed);
    if (c.setting) o.environment.emplace_back(c.setting, c.value);
    TestService svc(o);
    svc.launch();
    EXPECT_EQ(svc.waitExit(std::chrono::seconds(15)), std::optional(1));
    EXPECT_NE(svc.log().find(c.line), std::string::npos) << svc.log();
    EXPECT_EQ(svc.log().find("数据库初始化成功"), std::string::npos) << svc.log();
  }
}

}  // namespace
