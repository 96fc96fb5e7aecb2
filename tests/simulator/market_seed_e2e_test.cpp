// The market model's seed without MARKET_SEED, through the real executable: drawn once and
// kept in the database, so processes on one database (started at once or one after another)
// make one market; MARKET_SEED, when given, wins and leaves the database alone; the classic
// mode adds nothing to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/service.h"
#include "tests/support/shared_database.h"
#include "tests/support/sql.h"

using namespace std::chrono_literals;

namespace {

// A Saturday: every stored day is whole, so what a refresh stores can't depend on the second
// a process gets to it.
constexpr const char* kSaturday = "2027-01-09T15:00:00+08:00";
constexpr const char* kDrawnLine = "🎲 市场模型种子已抽取并存入数据库: ";
constexpr const char* kReadLine = "🎲 市场模型种子取自数据库: ";

// In market mode on the test's clock, on shared's database, with MARKET_SEED when given.
ServiceOptions market(const SharedDatabase& shared, std::optional<std::string> seed = {}) {
  ServiceOptions o;
  o.environment = {{"TZ", "Asia/Shanghai"}, {"STOCK_TEST_CLOCK", kSaturday},
                   {"SIMULATION", "market"}};
  if (seed) o.environment.emplace_back("MARKET_SEED", *seed);
  shared.use(o);
  return o;
}

// What the market is at kSaturday for one symbol: its candles and indicator days as served
// after a refresh.
std::string marketAnswer(int port) {
  const HttpReply refreshed = httpGet(port, "/api/refresh/TSLA");
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  std::string bytes;
  for (const char* route : {"/api/kline/TSLA?days=1000", "/api/indicators/TSLA?days=1000"}) {
    const HttpReply r = httpGet(port, route);
    EXPECT_EQ(r.status, 200) << route << ": " << r.body;
    bytes += r.body;
  }
  return bytes;
}

// The seed a process's log line names after marker; empty when there is no such line.
std::string seedInLog(const std::string& log, const char* marker) {
  const std::size_t at = log.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t from = at + std::string(marker).size();
  return log.substr(from, log.find('\n', from) - from);
}

bool hasMarketSeedTable(const TestDb& db) {
  const auto rows = querySql(
      db, perBackend("SELECT count(*) FROM sqlite_schema WHERE name = 'market_seed'",
                     "SELECT count(*) FROM pg_class WHERE relname = 'market_seed'"));
  return !rows.empty() && rows[0][0] != "0";
}

// The market of a process given seed as MARKET_SEED, on a database of its own.
std::string marketOfSeed(const std::string& seed) {
  SharedDatabase own("given");
  TestService svc(market(own, seed));
  if (!svc.start()) {
    ADD_FAILURE() << svc.log();
    return "";
  }
  return marketAnswer(svc.port());
}

// Four processes started together on a new database race to keep a seed: one draws it, the
// others read it, and all answer the same market; a fifth started after they are gone reads
// it too. The logged seed given as MARKET_SEED makes that market elsewhere, and another new
// database draws another.
TEST(MarketSeed, ProcessesOnOneDatabaseAtOnceAndAfterARestartShareTheSeedTheyKept) {
  SharedDatabase shared("seed");
  ASSERT_FALSE(shared.work.empty());
  std::vector<std::unique_ptr<TestService>> fleet;
  for (int i = 0; i < 4; ++i) fleet.push_back(std::make_unique<TestService>(market(shared)));
  for (auto& svc : fleet) svc->launch();
  std::vector<std::string> answers;
  std::vector<std::string> seeds;
  int drawers = 0;
  for (auto& svc : fleet) {
    ASSERT_TRUE(svc->waitStarted()) << svc->log();
    answers.push_back(marketAnswer(svc->port()));
    const std::string log = svc->log();
    const std::string drawnHere = seedInLog(log, kDrawnLine);
    if (!drawnHere.empty()) ++drawers;
    seeds.push_back(drawnHere.empty() ? seedInLog(log, kReadLine) : drawnHere);
    EXPECT_NE(seeds.back(), "") << log;
  }
  EXPECT_EQ(drawers, 1);
  for (std::size_t i = 1; i < fleet.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seeds[i], seeds[0]);
    EXPECT_EQ(answers[i], answers[0]);
  }
  const std::string drawn = seeds[0];
  EXPECT_EQ(countRows(shared.db(), "market_seed"), 1);
  fleet.clear();

  TestService restarted(market(shared));
  ASSERT_TRUE(restarted.start()) << restarted.log();
  EXPECT_EQ(seedInLog(restarted.log(), kReadLine), drawn) << restarted.log();
  EXPECT_EQ(marketAnswer(restarted.port()), answers[0]);

  EXPECT_EQ(marketOfSeed(drawn), answers[0]);
  SharedDatabase other("seed");
  TestService elsewhere(market(other));
  ASSERT_TRUE(elsewhere.start()) << elsewhere.log();
  EXPECT_NE(seedInLog(elsewhere.log(), kDrawnLine), "") << elsewhere.log();
  EXPECT_NE(marketAnswer(elsewhere.port()), answers[0]);
}

// A row put there from outside, any 64 bits in the signed column: the market is that of the
// same bits given as MARKET_SEED, whichever way they are written.
TEST(MarketSeed, AKeptSeedIsReadWithAllItsSixtyFourBits) {
  const struct Case {
    const char* stored;  // the column's value
    const char* given;   // the same seed as MARKET_SEED takes it, unsigned
  } cases[] = {
      {"-2", "18446744073709551614"},
      {"-9223372036854775808", "9223372036854775808"},
      {"4294967297", "4294967297"},  // 2^32 + 1: its high half matters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    SharedDatabase shared("seed");
    ASSERT_FALSE(shared.work.empty());
    {
      // The tables the service makes, then the seed's, by hand.
      ServiceOptions classic;
      shared.use(classic);
      TestService maker(classic);
      ASSERT_TRUE(maker.start()) << maker.log();
    }
    execSql(shared.db(),
            perBackend("CREATE TABLE market_seed (id INTEGER PRIMARY KEY, seed INTEGER NOT NULL);",
                       "CREATE TABLE market_seed (id SMALLINT PRIMARY KEY, seed BIGINT NOT NULL);") +
                std::string("INSERT INTO market_seed VALUES (1, ") + c.stored + ");");
    TestService svc(market(shared));
    ASSERT_TRUE(svc.start()) << svc.log();
    EXPECT_EQ(seedInLog(svc.log(), kReadLine), c.given) << svc.log();
    const std::string answer = marketAnswer(svc.port());
    EXPECT_EQ(answer, marketOfSeed(c.given));
    EXPECT_EQ(answer, marketOfSeed(c.stored));
  }
}

// MARKET_SEED is the market's seed whatever the database keeps, and then nothing of a seed is
// read or written; the classic mode, given one or not, adds no table either.
TEST(MarketSeed, AGivenSeedOverridesTheKeptOneAndNeitherItNorTheClassicModeTouchesTheDatabase) {
  SharedDatabase shared("seed");
  ASSERT_FALSE(shared.work.empty());
  std::string kept;
  std::string keptMarket;
  {
    TestService drawer(market(shared));
    ASSERT_TRUE(drawer.start()) << drawer.log();
    kept = seedInLog(drawer.log(), kDrawnLine);
    keptMarket = marketAnswer(drawer.port());
  }
  ASSERT_NE(kept, "");
  const auto row = querySql(shared.db(), "SELECT seed FROM market_seed");
  {
    TestService given(market(shared, "42"));
    ASSERT_TRUE(given.start()) << given.log();
    const std::string answer = marketAnswer(given.port());
    EXPECT_NE(answer, keptMarket);
    EXPECT_EQ(answer, marketOfSeed("42"));
    EXPECT_EQ(given.log().find("市场模型种子"), std::string::npos) << given.log();
  }
  EXPECT_EQ(querySql(shared.db(), "SELECT seed FROM market_seed"), row);

  const struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> environment;
  } untouched[] = {
      {"classic", {}},
      {"classic with a seed", {{"MARKET_SEED", "7"}}},
      {"market with a seed", {{"SIMULATION", "market"}, {"MARKET_SEED", "7"}}},
  };
  for (const Case& c : untouched) {
    SCOPED_TRACE(c.what);
    SharedDatabase fresh("seed");
    ServiceOptions o;
    o.environment = c.environment;
    fresh.use(o);
    TestService svc(o);
    ASSERT_TRUE(svc.start()) << svc.log();
    ASSERT_EQ(httpGet(svc.port(), "/api/refresh/TSLA").status, 200);
    EXPECT_FALSE(hasMarketSeedTable(fresh.db()));
  }
}

}  // namespace
