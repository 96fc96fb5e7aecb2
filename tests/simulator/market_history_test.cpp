// What a refresh keeps of the stored days: the market's own days before the newest stored one,
// found by comparing the newest stored days with the ones made; anything else is replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "simulator/market_history.h"
#include "simulator/market_quote.h"

namespace {

using namespace std::chrono;

const MarketHours kSessions = *parseMarketSessions(kDefaultMarketSessions);

std::string dateOf(std::int64_t index) {
  const year_month_day d{tradingDate(kSessions, index)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()),
                unsigned(d.day()));
  return text;
}

// Days made for the trading days from index first on, each figure its own.
struct Days {
  std::vector<KLineData> candles;
  std::vector<TechnicalIndicator> indicators;
};
Days madeFrom(std::int64_t first, std::size_t count) {
  Days d;
  for (std::size_t i = 0; i < count; ++i) {
    const auto index = first + static_cast<std::int64_t>(i);
    const double x = static_cast<double>(index);
    KLineData& k = d.candles.emplace_back();
    k.Date = dateOf(index);
    k.Open = x + 0.1;
    k.High = x + 0.5;
    k.Low = x;
    k.Close = x + 0.2;
    k.Volume = index * 10;
    TechnicalIndicator& t = d.indicators.emplace_back();
    t.Date = k.Date;
    t.RSI = 50 + x / 1e4;
    t.MA5 = x;
    t.UpdateTime = "2027-01-06 12:00:00";
  }
  return d;
}

// The stored days as the refresh reads them: a slice of what was made, symbol and update time
// left out.
Days storedSlice(const Days& made, std::size_t from, std::size_t count) {
  Days s;
  s.candles.assign(made.candles.begin() + static_cast<std::ptrdiff_t>(from),
                   made.candles.begin() + static_cast<std::ptrdiff_t>(from + count));
  s.indicators.assign(made.indicators.begin() + static_cast<std::ptrdiff_t>(from),
                      made.indicators.begin() + static_cast<std::ptrdiff_t>(from + count));
  for (TechnicalIndicator& t : s.indicators) t.UpdateTime.clear();
  return s;
}

TEST(MarketHistory, KeepsTheMarketsDaysBeforeTheNewestStoredAndReplacesAnythingElse) {
  constexpr std::int64_t kFirst = 6000;
  const Days made = madeFrom(kFirst, 300);
  // The newest 21 stored days end 5 days before the newest made.
  constexpr std::size_t kAt = 300 - 5 - 21;
  const std::string newestStored = made.candles[kAt + 20].Date;
  const struct Case {
    const char* name;
    std::function<void(Days&)> change;
    bool kept;
  } cases[] = {
      {"the market's days", [](Days&) {}, true},
      {"the newest stored while it was under way",
       [](Days& s) {
         s.candles.back().Close -= 1;
         s.candles.back().High -= 0.2;
         s.indicators.back().MA5 += 1;
       },
       true},
      {"a day before it otherwise", [](Days& s) { s.candles[19].Close += 0.01; }, false},
      {"an indicator day before it otherwise", [](Days& s) { s.indicators[3].RSI += 1e-9; }, false},
      {"an indicator day missing", [](Days& s) { s.indicators.erase(s.indicators.begin() + 4); },
       false},
      {"a candle missing: a gap", [](Days& s) {
         s.candles.erase(s.candles.begin() + 10);
         s.indicators.erase(s.indicators.begin() + 10);
       },
       false},
      {"a weekend day (classic rows)", [](Days& s) { s.candles[5].Date = "2023-01-07"; }, false},
      {"a date that is no date", [](Days& s) { s.candles[0].Date = "2023-02-30"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Days stored = storedSlice(made, kAt, 21);
    c.change(stored);
    const std::string from = firstDateToWrite(kSessions, made.candles, made.indicators,
                                              stored.candles, stored.indicators);
    EXPECT_EQ(from, c.kept ? newestStored : "");
  }

  // Stored days that end after the newest made (another clock) or start before the first made
  // are not compared whole: replaced.
  const Days later = storedSlice(madeFrom(kFirst + 290, 21), 0, 21);
  EXPECT_EQ(firstDateToWrite(kSessions, made.candles, made.indicators, later.candles,
                             later.indicators),
            "");
  const Days earlier = storedSlice(madeFrom(kFirst - 3, 21), 0, 21);
  EXPECT_EQ(firstDateToWrite(kSessions, made.candles, made.indicators, earlier.candles,
                             earlier.indicators),
            "");
  EXPECT_EQ(firstDateToWrite(kSessions, made.candles, made.indicators, {}, {}), "");
  // Only the newest stored day, which is made's newest: it alone is written again.
  const Days one = storedSlice(made, 299, 1);
  EXPECT_EQ(firstDateToWrite(kSessions, made.candles, made.indicators, one.candles,
                             one.indicators),
            made.candles.back().Date);
}

TEST(MarketHistory, MakesTheDaysFromTheOldestComparedOnOrAYear) {
  constexpr std::int64_t kToday = 7000;
  const auto storedFrom = [](std::int64_t first) { return madeFrom(first, 21).candles; };
  const struct Case {
    const char* name;
    std::vector<KLineData> stored;
    std::int64_t newest;
    std::size_t days;
  } cases[] = {
      {"nothing stored", {}, kToday, kMarketRefreshDays},
      {"refreshed yesterday", storedFrom(kToday - 21), kToday, 22},
      {"refreshed today", storedFrom(kToday - 20), kToday, 21},
      {"refreshed 400 days ago", storedFrom(kToday - 420), kToday, 421},
      {"refreshed years ago: a year again", storedFrom(kToday - 5000), kToday, kMarketRefreshDays},
      {"dated after today", storedFrom(kToday + 3), kToday, kMarketRefreshDays},
      {"near the origin", {}, 30, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marketDaysToMake(kSessions, c.newest, c.stored), c.days);
  }
}

}  // namespace
