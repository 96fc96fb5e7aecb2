// The simulated quote: names, price, figures, market cap and the order of their draws.
#include "simulator/quote.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "tests/simulator/scripted_sources.h"

namespace {

// A hit, the last entry (a loop that stops early misses it) and near misses: case, blanks,
// a prefix of an entry and an entry with more after it.
TEST(CompanyName, IsLookedUpByTheExactSymbol) {
  const struct {
    const char* symbol;
    const char* name;
  } cases[] = {
      {"AAPL", "Apple Inc."},
      {"JNJ", "Johnson & Johnson"},
      {"aapl", "Unknown Company"},
      {"AAPL ", "Unknown Company"},
      {" AAPL", "Unknown Company"},
      {"GOOG", "Unknown Company"},
      {"AAPLX", "Unknown Company"},
      {"", "Unknown Company"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(getCompanyName(c.symbol), c.name);
    EXPECT_EQ(fetchQuote(c.symbol).Name, c.name);
  }
}

TEST(FetchQuote, KeepsTheSymbolUnchanged) {
  // None of these texts may be trimmed, decoded or split: "%41" stays three characters and does
  // not become "A", and the blanks around "  AAPL  " are kept.
  for (const char* symbol : {"AAPL", "BRK/B", "/a//b/", "a b", " ", "  AAPL  ", "贵州茅台",
                             "600519.SS", "%41", "x\"y\\z"}) {
    SCOPED_TRACE(symbol);
    const Stock s = fetchQuote(symbol);
    EXPECT_EQ(s.Symbol, symbol);
    EXPECT_EQ(s.ID, 0);
  }
}

TEST(FetchQuote, TakesSixDrawsWithTheCoinBetweenTheThirdAndTheFourth) {
  // Uniform draws and coin tosses are scripted in separate lists, while the log records both in
  // one sequence, r for a draw and c for a toss. All six draws differ, so two figures that swapped
  // their draws would show.
  ScriptedDraws draws = ScriptedDraws::uniforms({0.125, 0.25, 0.375, 0.5, 0.625, 0.75}, {1});
  FixedClock clock(1700000123);
  const Stock s = fetchQuote("AAPL");
  EXPECT_EQ(ScriptedDraws::log(), "rrrcrrr");
  EXPECT_EQ(s.Name, "Apple Inc.");
  EXPECT_EQ(s.CurrentPrice, 223);
  EXPECT_EQ(s.Change, -3.75);         // first draw
  EXPECT_EQ(s.ChangePercent, -2.5);   // second
  // 0.375 * 1000 gives 375, and a coin of 1 picks T. The other figures scale their draw to a range
  // in the same way: P/E is 0.5 * 40 + 10 = 30.
  EXPECT_EQ(s.MarketCap, "$375T");    // third, then the coin
  EXPECT_EQ(s.PERatio, 30);           // fourth
  EXPECT_EQ(s.ROE, 23.75);            // fifth
  EXPECT_EQ(s.DebtRatio, 80);         // sixth
}

// The draw is multiplied by 1000 and cut, not rounded: 99.609375 gives 99. With the largest draw
// below 1 the product is still just under 1000, so the amount never reaches four digits.
TEST(MarketCap, IsTheTruncatedAmountAndTheCoinsLetter) {
  const struct {
    double u;
    int coin;
    const char* text;
  } cases[] = {
      {0, 0, "$0B"},
      {0, 1, "$0T"},
      {1.0 / 128, 0, "$7B"},          // 7.8125
      {51.0 / 512, 1, "$99T"},        // 99.609375
      {0.5, 1, "$500T"},
      {1 - 1.0 / (1ull << 53), 0, "$999B"},  // the largest u below 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScriptedDraws draws = ScriptedDraws::uniforms({c.u}, {c.coin});
    EXPECT_EQ(getRandomMarketCap(), c.text);
    EXPECT_EQ(ScriptedDraws::log(), "rc");
  }
}

// The price climbs by 1 each second from 100 to 599 and then starts over: second 1700000499 gives
// 599 and the next gives 100.
TEST(Price, IsTheClocksSecondModulo500Plus100) {
  const struct {
    std::time_t at;
    double price;
  } cases[] = {
      {1700000000, 100}, {1700000001, 101}, {1700000123, 223},
      {1700000499, 599}, {1700000500, 100}, {0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    FixedClock clock(c.at);
    ScriptedDraws draws;
    EXPECT_EQ(getRandomPrice(), c.price);
    EXPECT_EQ(fetchQuote("A").CurrentPrice, c.price);
    EXPECT_EQ(fetchQuote("B").CurrentPrice, c.price);  // same second, same price
    // Two quotes with seven entries each; the direct getRandomPrice call adds none.
    EXPECT_EQ(ScriptedDraws::log(), "rrrcrrrrrrcrrr");  // the price draws nothing
  }
}

TEST(FetchQuote, FiguresStayInTheirRangesOverManyQuotes) {
  seedGenerators();
  const std::regex cap("^\\$(0|[1-9][0-9]{0,2})[BT]$");
  const std::regex time("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$");
  struct Range {
    const char* name;
    // A pointer to member lets one loop check all five figures.
    double Stock::*field;
    double min, max;
    // Start values far outside every range, so that the first quote replaces both.
    double seenMin = 1e9, seenMax = -1e9;
  } ranges[] = {
      {"change", &Stock::Change, -5, 5},
      {"change percent", &Stock::ChangePercent, -5, 5},
      {"P/E", &Stock::PERatio, 10, 50},
      {"ROE", &Stock::ROE, 5, 35},
      {"debt ratio", &Stock::DebtRatio, 20, 100},
  };
  bool sawB = false, sawT = false, sawSmall = false;
  for (int i = 0; i < 20000; ++i) {
    const Stock s = fetchQuote("AAPL");
    ASSERT_EQ(s.CurrentPrice, std::floor(s.CurrentPrice));
    ASSERT_GE(s.CurrentPrice, 100);
    ASSERT_LE(s.CurrentPrice, 599);
    ASSERT_TRUE(std::regex_match(s.MarketCap, cap)) << s.MarketCap;
    ASSERT_TRUE(std::regex_match(s.UpdateTime, time)) << s.UpdateTime;
    sawB |= s.MarketCap.back() == 'B';
    sawT |= s.MarketCap.back() == 'T';
    // "$99B" has four characters and "$100B" five.
    sawSmall |= s.MarketCap.size() <= 4;  // amounts below 100
    for (Range& r : ranges) {
      const double v = s.*r.field;
      ASSERT_GE(v, r.min) << r.name;
      ASSERT_LT(v, r.max) << r.name;
      r.seenMin = std::min(r.seenMin, v);
      r.seenMax = std::max(r.seenMax, v);
    }
  }
  EXPECT_TRUE(sawB && sawT && sawSmall);
  // The whole range is used, not a part of it.
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    const double width = r.max - r.min;
    // With 20000 even draws, the chance that none falls into the lowest hundredth is 0.99 to the
    // power 20000, practically zero, so this doesn't fail by bad luck.
    EXPECT_LT(r.seenMin, r.min + width / 100);
    EXPECT_GT(r.seenMax, r.max - width / 100);
  }
}

}  // namespace
