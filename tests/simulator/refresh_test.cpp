// handleRefresh called directly: the draws of one refresh, and what a failing store step
// does to the answer and to the rows of the other steps.
#include "simulator/refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/simulator/scripted_sources.h"
#include "tests/support/run_now.h"
#include "tests/support/scratch_db.h"

namespace {

// As the server calls it: the symbol is what follows the route's pattern.
Response refresh(std::string_view path) {
  constexpr std::string_view kPattern = "/api/refresh/";
  return runNow(handleRefresh(Request{"GET", path, "", path.substr(kPattern.size())}));
}

using RefreshTest = ScratchDb;

TEST_F(RefreshTest, AnEmptySymbolDrawsAndStoresNothing) {
  ScriptedDraws draws;
  const Response r = refresh("/api/refresh/");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "股票代码不能为空\n");
  EXPECT_EQ(ScriptedDraws::log(), "");
  EXPECT_EQ(count("stocks") + count("klines") + count("indicators"), 0);
}

TEST_F(RefreshTest, OneRefreshDrawsQuoteThenCandlesThenIndicators) {
  ScriptedDraws draws;
  FixedClock clock(1704110400);
  const Response r = refresh("/api/refresh/AAPL");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string expected = "rrrcrrr";  // the quote
  expected.append(500 + 600, 'r');    // candles, then indicators
  EXPECT_EQ(ScriptedDraws::log(), expected);
  EXPECT_EQ(r.body,
            "{\"message\":\"数据刷新成功\",\"price\":500,\"symbol\":\"AAPL\","
            "\"update_time\":\"2024-01-01 12:00:00\"}\n");
  EXPECT_FALSE(SqliteWriteSession().inTransaction());
}

// Another connection reading over and over while refreshes store their rows sees each of
// them whole or not at all. The rows are made before the transaction begins, so only the
// reads taken while the inserts run can catch a half-stored refresh; many are taken, and
// every one must show a whole number of refreshes.
TEST_F(RefreshTest, OtherConnectionsSeeNothingOfARefreshUntilItCommits) {
  constexpr int kRefreshes = 20;
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  std::thread reader([&] {
    while (!done) {
      const auto counts = querySql(db(),
                                   "SELECT (SELECT count(*) FROM stocks) || ' ' || "
                                   "(SELECT count(*) FROM klines) || ' ' || "
                                   "(SELECT count(*) FROM indicators)");
      seen.push_back(counts.empty() ? "?" : counts[0][0]);
    }
  });
  for (int i = 0; i < kRefreshes; ++i) {
    ASSERT_EQ(refresh("/api/refresh/AAPL").status, 200);
  }
  done = true;
  reader.join();
  ASSERT_FALSE(seen.empty());
  for (const std::string& s : seen) {
    SCOPED_TRACE(s);
    int stocks = -1, klines = -1, indicators = -1;
    ASSERT_EQ(std::sscanf(s.c_str(), "%d %d %d", &stocks, &klines, &indicators), 3);
    EXPECT_EQ(klines % 100, 0);
    EXPECT_EQ(indicators, klines);
    EXPECT_EQ(stocks, klines == 0 ? 0 : 1);
  }
  EXPECT_EQ(count("klines"), 100 * kRefreshes);
}

// Triggers put in from outside make chosen inserts fail. ABORT undoes only the failing
// statement; ROLLBACK makes the engine end the whole transaction, as an I/O error would.
TEST_F(RefreshTest, AFailedStepAnswers500WithTheFirstErrorAndTheOtherStepsStillRun) {
  const struct {
    const char* name;
    std::vector<const char*> triggers;
    const char* body;
    std::int64_t stocks, klines, indicators;
  } cases[] = {
      {"stocks fails",
       {"CREATE TRIGGER t1 BEFORE INSERT ON stocks BEGIN SELECT RAISE(ABORT, 'no stock'); END"},
       "no stock\n", 0, 100, 100},
      {"klines fail after 40 rows",
       {"CREATE TRIGGER t1 BEFORE INSERT ON klines WHEN (SELECT count(*) FROM klines) >= 40 "
        "BEGIN SELECT RAISE(ABORT, 'no candle'); END"},
       "no candle\n", 1, 40, 100},
      {"indicators fail",
       {"CREATE TRIGGER t1 BEFORE INSERT ON indicators BEGIN SELECT RAISE(ABORT, 'boom'); END"},
       "boom\n", 1, 100, 0},
      {"two steps fail: the first one is reported",
       {"CREATE TRIGGER t1 BEFORE INSERT ON klines BEGIN SELECT RAISE(ABORT, 'first'); END",
        "CREATE TRIGGER t2 BEFORE INSERT ON indicators BEGIN SELECT RAISE(ABORT, 'second'); END"},
       "first\n", 1, 0, 0},
      {"the engine ends the transaction: earlier rows go, later steps run alone",
       {"CREATE TRIGGER t1 BEFORE INSERT ON klines WHEN (SELECT count(*) FROM klines) >= 40 "
        "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END"},
       "gone\n", 0, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("DELETE FROM stocks; DELETE FROM klines; DELETE FROM indicators");
    for (const char* t : c.triggers) write(t);
    const Response r = refresh("/api/refresh/AAPL");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(count("stocks"), c.stocks);
    EXPECT_EQ(count("klines"), c.klines);
    EXPECT_EQ(count("indicators"), c.indicators);
    EXPECT_FALSE(SqliteWriteSession().inTransaction());
    write("DROP TRIGGER IF EXISTS t1; DROP TRIGGER IF EXISTS t2");
    EXPECT_EQ(refresh("/api/refresh/AAPL").status, 200);
  }
}

}  // namespace
