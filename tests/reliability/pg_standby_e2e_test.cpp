// The service on a hot standby: it starts on the tables its primary made and answers reads as
// a process on the primary does, while a refresh answers 500 with the engine's read-only
// text; a standby without those tables is a failed start, as is one in market mode without
// MARKET_SEED where the primary keeps no seed. Each test runs a primary and a standby of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "tests/support/http_client.h"
#include "tests/support/pg_client.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/service.h"

using namespace std::chrono_literals;

namespace {

// A started primary with a streaming hot standby, both removed when the test ends.
class PgStandby : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = createPgCluster({});
    ASSERT_TRUE(std::holds_alternative<PgCluster>(made)) << std::get<std::string>(made);
    primary_ = std::make_unique<PgClusterGuard>(std::get<PgCluster>(made));
    ASSERT_EQ(startPgCluster(primary()), std::nullopt) << pgServerLog(primary());
    auto copy = createPgStandby(primary(), {});
    ASSERT_TRUE(std::holds_alternative<PgCluster>(copy)) << std::get<std::string>(copy);
    standby_ = std::make_unique<PgClusterGuard>(std::get<PgCluster>(copy));
    ASSERT_EQ(startPgCluster(standby()), std::nullopt) << pgServerLog(standby());
  }
  const PgCluster& primary() const { return primary_->cluster(); }
  const PgCluster& standby() const { return standby_->cluster(); }

  static ServiceOptions on(const std::string& url) {
    ServiceOptions options;
    options.environment = {{"DATABASE_URL", url}};
    return options;
  }
  static std::string one(const std::string& conninfo, const std::string& sql) {
    auto result = pgQuery(conninfo, sql);
    if (auto* error = std::get_if<std::string>(&result)) return "error: " + *error;
    const SqlRows& rows = std::get<SqlRows>(result);
    return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "not one value";
  }
  // Until the standby has replayed everything the primary has written so far.
  void waitForReplay() {
    const std::string lsn = one(pgConninfo(primary(), "postgres"), "SELECT pg_current_wal_lsn()");
    ASSERT_EQ(lsn.find("error"), std::string::npos) << lsn;
    const std::string replayed =
        "SELECT pg_last_wal_replay_lsn() >= '" + lsn + "'::pg_lsn";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (one(pgConninfo(standby(), "postgres"), replayed) != "1") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the standby has not replayed " << lsn << "\n" << pgServerLog(standby());
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<PgClusterGuard> primary_;
  std::unique_ptr<PgClusterGuard> standby_;
};

}  // namespace

// Before, the start ran CREATE TABLE there and exited with the engine's "cannot execute
// CREATE TABLE in a read-only transaction".
TEST_F(PgStandby, AProcessOnTheStandbyServesThePrimarysRowsAndRefusesRefreshes) {
  ASSERT_EQ(createPgDatabase(primary(), "sb"), std::nullopt);
  TestService writer(on(pgConninfo(primary(), "sb")));
  ASSERT_TRUE(writer.start()) << writer.log();
  for (const char* symbol : {"SB1", "SB2", "SB3"}) {
    const HttpReply r = httpGet(writer.port(), std::string("/api/refresh/") + symbol);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_NO_FATAL_FAILURE(waitForReplay());

  TestService reader(on(pgConninfo(standby(), "sb")));
  ASSERT_TRUE(reader.start()) << reader.log();
  EXPECT_EQ(one(pgConninfo(standby(), "sb"), "SELECT pg_is_in_recovery()"), "1");
  const char* reads[] = {"/api/stocks",      "/api/stock/SB2",      "/api/kline/SB2",
                         "/api/indicators/SB1", "/api/search?q=SB", "/api/stock/NONE"};
  auto expectSameReads = [&] {
    for (const char* target : reads) {
      SCOPED_TRACE(target);
      const HttpReply fromPrimary = httpGet(writer.port(), target);
      const HttpReply fromStandby = httpGet(reader.port(), target);
      EXPECT_EQ(fromStandby.status, fromPrimary.status) << fromStandby.body;
      EXPECT_EQ(fromStandby.body, fromPrimary.body);
    }
  };
  expectSameReads();
  EXPECT_NE(httpGet(reader.port(), "/api/kline/SB2").body.find("\"date\""), std::string::npos);

  // Twice: the first refused transaction must leave the write connection usable, not in an
  // aborted transaction whose text would answer the next one.
  for (const char* symbol : {"SB4", "SB1"}) {
    SCOPED_TRACE(symbol);
    const HttpReply refused = httpGet(reader.port(), std::string("/api/refresh/") + symbol);
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_NE(refused.body.find("read-only transaction"), std::string::npos) << refused.body;
  }
  expectSameReads();
}

// A standby's tables are the primary's: where one the reads need is missing, or a column of
// it, every read would fail, so the process does not start.
TEST_F(PgStandby, AStandbyLackingATableOrColumnTheReadsNeedFailsTheStart) {
  struct Case {
    const char* database;
    const char* change;  // run on the primary after a service made the schema there; null:
                         // no service ever ran on it
    const char* expected;
  } cases[] = {
      {"empty", nullptr, "relation \"stocks\" does not exist"},
      {"nokline", "DROP TABLE klines", "relation \"klines\" does not exist"},
      {"noma20", "ALTER TABLE indicators DROP COLUMN ma20", "column \"ma20\" does not exist"},
      {"noid", "ALTER TABLE klines DROP COLUMN id", "column \"id\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database);
    ASSERT_EQ(createPgDatabase(primary(), c.database), std::nullopt);
    const std::string onPrimary = pgConninfo(primary(), c.database);
    if (c.change != nullptr) {
      TestService maker(on(onPrimary));
      ASSERT_TRUE(maker.start()) << maker.log();
      maker.kill();
      ASSERT_EQ(pgExec(onPrimary, c.change), std::nullopt);
    }
  }
  ASSERT_NO_FATAL_FAILURE(waitForReplay());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database);
    TestService svc(on(pgConninfo(standby(), c.database)));
    svc.launch();
    ASSERT_EQ(svc.waitExit(15s), 1) << svc.log();
    EXPECT_NE(svc.log().find("hot standby"), std::string::npos) << svc.log();
    EXPECT_NE(svc.log().find(c.expected), std::string::npos) << svc.log();
    EXPECT_EQ(svc.log().find("🚀"), std::string::npos) << svc.log();
  }
}

// A standby can't keep a market seed: without MARKET_SEED the market mode starts there only
// where the primary keeps one, replicated, and takes that one; MARKET_SEED needs none.
TEST_F(PgStandby, AMarketProcessOnTheStandbyTakesThePrimarysSeedOrFailsTheStartWithoutOne) {
  const std::pair<std::string, std::string> clock[] = {
      {"TZ", "UTC"}, {"STOCK_TEST_CLOCK", "2027-01-06T12:00:00Z"}};
  auto options = [&](const std::string& url, bool market, const char* seed = nullptr) {
    ServiceOptions o = on(url);
    o.environment.insert(o.environment.end(), std::begin(clock), std::end(clock));
    if (market) o.environment.emplace_back("SIMULATION", "market");
    if (seed != nullptr) o.environment.emplace_back("MARKET_SEED", seed);
    return o;
  };
  const std::string drawnLine = "🎲 市场模型种子已抽取并存入数据库: ";
  std::string kept;
  for (const char* database : {"classic", "market"}) {
    ASSERT_EQ(createPgDatabase(primary(), database), std::nullopt);
    TestService maker(options(pgConninfo(primary(), database), database == std::string("market")));
    ASSERT_TRUE(maker.start()) << maker.log();
    ASSERT_EQ(httpGet(maker.port(), "/api/refresh/SB1").status, 200);
    if (const std::size_t at = maker.log().find(drawnLine); at != std::string::npos) {
      const std::size_t from = at + drawnLine.size();
      kept = maker.log().substr(from, maker.log().find('\n', from) - from);
    }
  }
  ASSERT_NE(kept, "");
  ASSERT_NO_FATAL_FAILURE(waitForReplay());

  {
    TestService without(options(pgConninfo(standby(), "classic"), true));
    without.launch();
    ASSERT_EQ(without.waitExit(15s), 1) << without.log();
    EXPECT_NE(without.log().find("MARKET_SEED: required with SIMULATION=market on a hot standby "
                                 "that keeps no market seed"),
              std::string::npos)
        << without.log();
    EXPECT_EQ(without.log().find("🚀"), std::string::npos) << without.log();
  }
  for (const auto& [database, seed] : {std::pair<const char*, const char*>{"market", nullptr},
                                       {"classic", "5"}}) {
    SCOPED_TRACE(database);
    TestService svc(options(pgConninfo(standby(), database), true, seed));
    ASSERT_TRUE(svc.start()) << svc.log();
    EXPECT_EQ(svc.log().find(drawnLine), std::string::npos) << svc.log();
    if (seed == nullptr) {
      EXPECT_NE(svc.log().find("🎲 市场模型种子取自数据库: " + kept + "\n"), std::string::npos)
          << svc.log();
    }
    EXPECT_EQ(httpGet(svc.port(), "/api/stock/SB1").status, 200);
    const HttpReply refused = httpGet(svc.port(), "/api/refresh/SB2");
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_NE(refused.body.find("read-only transaction"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(one(pgConninfo(primary(), "classic"),
                "SELECT count(*) FROM pg_class WHERE relname = 'market_seed'"),
            "0");
}
