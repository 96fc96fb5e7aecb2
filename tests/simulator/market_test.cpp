// The market model called directly: what every candle holds, the indicators against a
// computation of their own here, the quote and the financials against the candles, the same
// market from the same seed and the days before today left as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "simulator/market_indicators.h"
#include "simulator/market_model.h"
#include "simulator/market_quote.h"
#include "tests/support/time_zone.h"

namespace {

using namespace std::chrono;

constexpr std::uint64_t kSeed = 20270104;

LocalMoment at(year_month_day date, int hour, int minute = 0, int second = 0) {
  return {sys_days{date}, hour * 3600 + minute * 60 + second};
}

// 2027-01-06 is a Wednesday; at noon the morning session is over, the afternoon's to come.
const LocalMoment kWednesdayNoon = at(2027y / January / 6, 12);

const MarketHours kSessions = *parseMarketSessions(kDefaultMarketSessions);
const MarketHours kAlways = *parseMarketSessions("always");

MarketSeries seriesOf(std::string_view symbol, const LocalMoment& moment, std::size_t count,
                      const MarketHours& hours = kSessions, std::uint64_t seed = kSeed) {
  return marketSeries(seed, symbol, hours, moment, count);
}

std::vector<std::string> someSymbols(int n) {
  std::vector<std::string> symbols = {"AAPL", "TSLA", "V", "BRK/B", "银行", "a b"};
  for (int i = 0; static_cast<int>(symbols.size()) < n; ++i) {
    std::string symbol = std::to_string(i);
    symbol.insert(symbol.begin(), 'S');
    symbols.push_back(std::move(symbol));
  }
  return symbols;
}

bool inCents(double x) { return std::abs(x * 100 - std::round(x * 100)) < 1e-6; }

weekday weekdayOf(const std::string& date) {
  int y = 0;
  unsigned m = 0, d = 0;
  std::sscanf(date.c_str(), "%d-%u-%u", &y, &m, &d);
  return weekday{sys_days{year{y} / month{m} / day{d}}};
}

TEST(MarketCandles, EveryCandleOfManySymbolsAndMomentsHoldsTheInvariants) {
  // Each invariant over one candle and the one before it (null for the first), with sessions
  // on weekdays or round the clock.
  bool always = false;
  const struct Invariant {
    const char* name;
    std::function<bool(const KLineData* before, const KLineData& k)> holds;
  } invariants[] = {
      {"high holds open and close", [](auto, const KLineData& k) {
         return k.High >= std::max(k.Open, k.Close) && k.Low <= std::min(k.Open, k.Close);
       }},
      {"prices in cents", [](auto, const KLineData& k) {
         return inCents(k.Open) && inCents(k.High) && inCents(k.Low) && inCents(k.Close);
       }},
      {"a price above zero, no volume below", [](auto, const KLineData& k) {
         return k.Low > 0 && k.Volume >= 0;
       }},
      {"Monday to Friday", [&](auto, const KLineData& k) {
         const weekday w = weekdayOf(k.Date);
         return always || (w != Saturday && w != Sunday);
       }},
      {"the next trading day after the one before", [&](const KLineData* before, const KLineData& k) {
         if (!before) return true;
         const weekday w = weekdayOf(before->Date);
         int y0 = 0, y1 = 0;
         unsigned m0 = 0, d0 = 0, m1 = 0, d1 = 0;
         std::sscanf(before->Date.c_str(), "%d-%u-%u", &y0, &m0, &d0);
         std::sscanf(k.Date.c_str(), "%d-%u-%u", &y1, &m1, &d1);
         const auto days = (sys_days{year{y1} / month{m1} / day{d1}} -
                            sys_days{year{y0} / month{m0} / day{d0}}).count();
         return days == (w == Friday && !always ? 3 : 1);
       }},
      {"opens near the close before", [](const KLineData* before, const KLineData& k) {
         return !before || std::abs(k.Open / before->Close - 1) < 0.15;
       }},
  };
  const LocalMoment moments[] = {
      kWednesdayNoon,
      at(2027y / January / 9, 15),        // a Saturday: Friday is the newest
      at(2027y / January / 4, 0, 0, 1),   // a Monday, a second in
      at(2027y / January / 4, 9, 30, 1),  // a second after the opening
      at(2027y / January / 8, 14, 59, 59),
      at(2027y / January / 8, 23, 59, 59),
      at(2000y / March / 1, 9, 45),  // a short history near the origin
  };
  for (const bool roundTheClock : {false, true}) {
    always = roundTheClock;
    for (const LocalMoment& moment : moments) {
      for (const std::string& symbol : someSymbols(40)) {
        SCOPED_TRACE(always ? "always" : "sessions");
        const MarketSeries s =
            seriesOf(symbol, moment, kMarketRefreshDays, always ? kAlways : kSessions);
      ASSERT_FALSE(s.candles.empty());
      ASSERT_EQ(s.candles.back().Close, s.closes.back());
      for (std::size_t i = 0; i < s.candles.size(); ++i) {
        const KLineData* before = i > 0 ? &s.candles[i - 1] : nullptr;
        for (const Invariant& inv : invariants) {
          ASSERT_TRUE(inv.holds(before, s.candles[i]))
              << inv.name << ": " << symbol << " " << s.candles[i].Date << " open "
              << s.candles[i].Open << " high " << s.candles[i].High << " low "
              << s.candles[i].Low << " close " << s.candles[i].Close;
        }
      }
      }
    }
  }
}

TEST(MarketCandles, AYearOfTradingDaysEndingWithTheNewestDayBegun) {
  const struct Case {
    const char* name;
    LocalMoment moment;
    const MarketHours& hours;
    const char* newest;
  } cases[] = {
      {"midday", kWednesdayNoon, kSessions, "2027-01-06"},
      {"a Saturday", at(2027y / January / 9, 15), kSessions, "2027-01-08"},
      {"late on a Sunday", at(2027y / January / 10, 23, 59, 59), kSessions, "2027-01-08"},
      {"a Monday before the opening", at(2027y / January / 11, 9, 29, 59), kSessions, "2027-01-08"},
      {"at the opening", at(2027y / January / 11, 9, 30), kSessions, "2027-01-08"},
      {"a second after it", at(2027y / January / 11, 9, 30, 1), kSessions, "2027-01-11"},
      {"round the clock, a Saturday", at(2027y / January / 9, 15), kAlways, "2027-01-09"},
      {"round the clock, midnight", at(2027y / January / 11, 0), kAlways, "2027-01-10"},
      {"round the clock, a second later", at(2027y / January / 11, 0, 0, 1), kAlways,
       "2027-01-11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MarketSeries s = seriesOf("AAPL", c.moment, kMarketRefreshDays, c.hours);
    ASSERT_EQ(s.candles.size(), kMarketRefreshDays);
    EXPECT_EQ(s.candles.back().Date, c.newest);
  }
  EXPECT_TRUE(seriesOf("AAPL", at(1999y / December / 31, 12), 10).candles.empty());
  EXPECT_TRUE(seriesOf("AAPL", at(2000y / January / 3, 9), 10).candles.empty());
  EXPECT_EQ(seriesOf("AAPL", at(2000y / January / 4, 12), 10).candles.size(), 2u);
}

TEST(MarketCandles, TheSameSeedGivesTheSameMarketAndAnotherSeedAnother) {
  const MarketSeries a = seriesOf("AAPL", kWednesdayNoon, kMarketRefreshDays);
  const MarketSeries same = seriesOf("AAPL", kWednesdayNoon, kMarketRefreshDays);
  const MarketSeries other =
      seriesOf("AAPL", kWednesdayNoon, kMarketRefreshDays, kSessions, kSeed + 1);
  const MarketSeries otherSymbol = seriesOf("MSFT", kWednesdayNoon, kMarketRefreshDays);
  ASSERT_EQ(a.candles.size(), same.candles.size());
  int differentFromOther = 0, differentFromSymbol = 0;
  for (std::size_t i = 0; i < a.candles.size(); ++i) {
    const KLineData& x = a.candles[i];
    const KLineData& y = same.candles[i];
    EXPECT_TRUE(x.Date == y.Date && x.Open == y.Open && x.High == y.High && x.Low == y.Low &&
                x.Close == y.Close && x.Volume == y.Volume)
        << x.Date;
    differentFromOther += other.candles[i].Close != x.Close;
    differentFromSymbol += otherSymbol.candles[i].Close != x.Close;
  }
  EXPECT_GT(differentFromOther, 250);
  EXPECT_GT(differentFromSymbol, 250);
}

// A Wednesday's midday, then the Thursday after, then a Friday's evening and the Monday after:
// every day before the first moment's is as it was; the day that was under way kept its open
// and ran on inside the extremes it ended with.
TEST(MarketCandles, ALaterMomentLeavesTheEarlierDaysAsTheyWereAndCompletesThePartialOne) {
  const struct Case {
    const char* name;
    LocalMoment first, later;
    const MarketHours& hours;
  } cases[] = {
      {"Wednesday then Thursday", kWednesdayNoon, at(2027y / January / 7, 10), kSessions},
      {"Friday then Monday", at(2027y / January / 8, 18, 30), at(2027y / January / 11, 9, 45),
       kSessions},
      {"a second later", at(2027y / January / 6, 10), at(2027y / January / 6, 10, 0, 1), kSessions},
      {"round the clock, Saturday then Sunday", at(2027y / January / 9, 20),
       at(2027y / January / 10, 3), kAlways},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& symbol : someSymbols(20)) {
      const MarketSeries first = seriesOf(symbol, c.first, kMarketRefreshDays, c.hours);
      const MarketSeries later = seriesOf(symbol, c.later, kMarketRefreshDays + 5, c.hours);
      std::size_t j = 0;
      while (j < later.candles.size() && later.candles[j].Date != first.candles.front().Date) ++j;
      ASSERT_LT(j + first.candles.size(), later.candles.size() + 1);
      for (std::size_t i = 0; i + 1 < first.candles.size(); ++i, ++j) {
        const KLineData& x = first.candles[i];
        const KLineData& y = later.candles[j];
        ASSERT_TRUE(x.Date == y.Date && x.Open == y.Open && x.High == y.High && x.Low == y.Low &&
                    x.Close == y.Close && x.Volume == y.Volume)
            << symbol << " " << x.Date << " vs " << y.Date;
      }
      const KLineData& partial = first.candles.back();
      const KLineData& whole = later.candles[j];
      ASSERT_EQ(partial.Date, whole.Date);
      EXPECT_EQ(partial.Open, whole.Open);
      EXPECT_LE(partial.High, whole.High);
      EXPECT_GE(partial.Low, whole.Low);
      EXPECT_LE(partial.Volume, whole.Volume);
    }
  }
}

// The price runs through the sessions only: from the open a second after the opening to the
// close at the closing, standing still over lunch and after hours.
TEST(MarketCandles, ADayRunsFromItsOpenToItsCloseThroughTheSessionsOnly) {
  const struct Case {
    const char* name;
    const MarketHours& hours;
    LocalMoment opening, beforeClosing, closed, afterHours;
    LocalMoment lunch, lunchEnd;  // the same trading moment
  } cases[] = {
      {"sessions", kSessions, at(2027y / January / 6, 9, 30, 1), at(2027y / January / 6, 14, 59, 59),
       at(2027y / January / 6, 15), at(2027y / January / 6, 23), at(2027y / January / 6, 11, 30),
       at(2027y / January / 6, 12, 59, 59)},
      {"round the clock", kAlways, at(2027y / January / 6, 0, 0, 1),
       at(2027y / January / 6, 23, 59, 59), at(2027y / January / 7, 0), at(2027y / January / 7, 0),
       at(2027y / January / 6, 11, 30), at(2027y / January / 6, 11, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The day whole as the next days see it, and at its closing.
    const KLineData wednesday = seriesOf("AAPL", at(2027y / January / 8, 12), 3, c.hours).candles[0];
    const KLineData whole = seriesOf("AAPL", c.closed, 1, c.hours).candles.back();
    ASSERT_EQ(whole.Date, "2027-01-06");
    ASSERT_EQ(wednesday.Date, "2027-01-06");
    EXPECT_EQ(whole.Close, wednesday.Close);
    EXPECT_EQ(whole.High, wednesday.High);
    EXPECT_EQ(whole.Volume, wednesday.Volume);
    const KLineData opening = seriesOf("AAPL", c.opening, 1, c.hours).candles.back();
    EXPECT_NEAR(opening.Close, whole.Open, whole.Open * 0.002);
    EXPECT_EQ(opening.Open, whole.Open);
    EXPECT_NEAR(seriesOf("AAPL", c.beforeClosing, 1, c.hours).candles.back().Close, whole.Close,
                whole.Close * 0.002);
    const KLineData late = seriesOf("AAPL", c.afterHours, 1, c.hours).candles.back();
    EXPECT_EQ(late.Close, whole.Close);
    EXPECT_EQ(late.Volume, whole.Volume);
    const KLineData lunch = seriesOf("AAPL", c.lunch, 1, c.hours).candles.back();
    const KLineData lunchEnd = seriesOf("AAPL", c.lunchEnd, 1, c.hours).candles.back();
    EXPECT_EQ(lunch.Close, lunchEnd.Close);
    EXPECT_EQ(lunch.Volume, lunchEnd.Volume);
  }
}

// Two refreshes a second apart move the price by a fraction of a percent, and every price of
// the day lies between its low and high so far.
TEST(MarketCandles, WithinADayThePriceMovesALittleAndStaysInsideTheDaysRange) {
  for (const std::string& symbol : someSymbols(8)) {
    SCOPED_TRACE(symbol);
    double highest = 0, lowest = 1e300;
    double previous = 0;
    for (int second = 9 * 3600 + 30 * 60 + 1; second <= 15 * 3600; second += 307) {
      const KLineData k =
          seriesOf(symbol, {sys_days{2027y / January / 6}, second}, 1).candles.back();
      ASSERT_EQ(k.Date, "2027-01-06");
      highest = std::max(highest, k.Close);
      lowest = std::min(lowest, k.Close);
      ASSERT_GE(k.High, highest);
      ASSERT_LE(k.Low, lowest);
      const KLineData next =
          seriesOf(symbol, {sys_days{2027y / January / 6}, second + 1}, 1).candles.back();
      ASSERT_LT(std::abs(next.Close / k.Close - 1), 0.005) << second;
      if (previous > 0) {
        ASSERT_LT(std::abs(k.Close / previous - 1), 0.03) << second;
      }
      previous = k.Close;
    }
  }
}

// The indicators as a reader of the candles would compute them, written apart from the
// model's: each window summed anew, each EMA and Wilder average by its textbook recursion.
struct Expected {
  std::vector<double> ma5, ma10, ma20, dif, dea, rsi;
};

Expected computeIndicators(const std::vector<double>& c) {
  Expected e;
  auto mean = [&](std::size_t i, std::size_t n) {
    const std::size_t from = i + 1 >= n ? i + 1 - n : 0;
    double sum = 0;
    for (std::size_t k = from; k <= i; ++k) sum += c[k];
    return sum / static_cast<double>(i + 1 - from);
  };
  double e12 = c[0], e26 = c[0], dea = 0, up = 0, down = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    e.ma5.push_back(mean(i, 5));
    e.ma10.push_back(mean(i, 10));
    e.ma20.push_back(mean(i, 20));
    if (i > 0) {
      e12 = (2 * c[i] + 11 * e12) / 13;
      e26 = (2 * c[i] + 25 * e26) / 27;
    }
    const double dif = e12 - e26;
    dea = i == 0 ? dif : (2 * dif + 8 * dea) / 10;
    e.dif.push_back(dif);
    e.dea.push_back(dea);
    if (i == 0) {
      e.rsi.push_back(50);
      continue;
    }
    const double change = c[i] - c[i - 1];
    const double gain = std::max(change, 0.0), loss = std::max(-change, 0.0);
    up = i == 1 ? gain : (up * 13 + gain) / 14;
    down = i == 1 ? loss : (down * 13 + loss) / 14;
    e.rsi.push_back(up + down == 0 ? 50 : 100 - 100 / (1 + up / down));
  }
  return e;
}

TEST(MarketIndicators, EqualAComputationOfTheirOwnFromTheCloses) {
  const std::vector<std::vector<double>> series = {
      seriesOf("AAPL", kWednesdayNoon, 1).closes,
      seriesOf("TSLA", at(2000y / February / 1, 10), 1).closes,
      {10, 11, 12, 13, 14, 15, 16},  // only rises: RSI 100
      {5, 5, 5},                     // no change at all: RSI 50
  };
  for (const std::vector<double>& closes : series) {
    SCOPED_TRACE(closes.size());
    const std::vector<IndicatorFigures> got = indicatorsOf(closes);
    const Expected want = computeIndicators(closes);
    ASSERT_EQ(got.size(), closes.size());
    for (std::size_t i = 0; i < closes.size(); ++i) {
      const double tolerance = 1e-9 * std::max(1.0, closes[i]);
      // Exactly what a reader averaging the closes gets, with no drift in the last digits.
      ASSERT_EQ(got[i].MA5, want.ma5[i]) << i;
      ASSERT_EQ(got[i].MA10, want.ma10[i]) << i;
      ASSERT_EQ(got[i].MA20, want.ma20[i]) << i;
      ASSERT_NEAR(got[i].MACD, want.dif[i], tolerance) << i;
      ASSERT_NEAR(got[i].MACDSignal, want.dea[i], tolerance) << i;
      ASSERT_NEAR(got[i].RSI, want.rsi[i], 1e-9) << i;
    }
  }
  EXPECT_EQ(indicatorsOf(std::vector<double>{10, 11, 12}).back().RSI, 100);
  EXPECT_DOUBLE_EQ(indicatorsOf(std::vector<double>{1, 2, 3, 4, 5, 6}).back().MA5, 4);
}

TEST(MarketQuote, MarketCapTextKeepsThreeSignificantDigits) {
  const struct Case {
    double dollars;
    const char* text;
  } cases[] = {
      {2.85e12, "$2.85T"}, {745e9, "$745B"},   {0.852e9, "$0.852B"}, {1e12, "$1.00T"},
      {12.34e9, "$12.3B"}, {999.4e9, "$999B"}, {45.6e12, "$45.6T"},  {0.0421e9, "$0.0421B"},
  };
  for (const Case& c : cases) EXPECT_EQ(marketCapText(c.dollars), c.text) << c.dollars;
}

double capOf(const std::string& text) {
  double amount = 0;
  char unit = 0;
  std::sscanf(text.c_str(), "$%lf%c", &amount, &unit);
  return amount * (unit == 'T' ? 1e12 : 1e9);
}

TEST(MarketQuote, IsTheNewestCandlesAndAgreesWithTheFinancials) {
  ScopedTimeZone zone("Asia/Shanghai");
  const std::time_t wednesdayNoonShanghai = 1799208000;  // 2027-01-06 12:00:00 +08:00
  const Market market{kSeed, kSessions, *loadMarketZone("Asia/Shanghai")};
  for (const std::string& symbol : someSymbols(30)) {
    SCOPED_TRACE(symbol);
    const MarketRefresh r = fetchMarketRefresh(market, symbol, wednesdayNoonShanghai);
    ASSERT_EQ(r.candles.size(), kMarketRefreshDays);
    ASSERT_EQ(r.indicators.size(), r.candles.size());
    const KLineData& today = r.candles.back();
    const KLineData& before = r.candles[r.candles.size() - 2];
    const Stock& q = r.quote;
    EXPECT_EQ(today.Date, "2027-01-06");
    EXPECT_EQ(q.UpdateTime, "2027-01-06 12:00:00");
    EXPECT_EQ(q.CurrentPrice, today.Close);
    EXPECT_NEAR(q.Change, today.Close - before.Close, 1e-9);
    EXPECT_NEAR(q.ChangePercent, (today.Close - before.Close) / before.Close * 100, 1e-9);
    // Change and percent never disagree in sign.
    EXPECT_TRUE(q.Change * q.ChangePercent >= 0);
    for (std::size_t i = 0; i < r.candles.size(); ++i) {
      ASSERT_EQ(r.indicators[i].Date, r.candles[i].Date);
      ASSERT_EQ(r.indicators[i].Symbol, symbol);
    }
    const double cap = capOf(q.MarketCap);
    const Financials& f = r.financials;
    EXPECT_EQ(f.Symbol, symbol);
    EXPECT_NEAR(cap / f.Profit / q.PERatio, 1, 0.01) << q.MarketCap;
    EXPECT_EQ(q.ROE, f.ROE);
    EXPECT_NEAR(q.DebtRatio, f.DebtToEquity / (1 + f.DebtToEquity) * 100, 1e-9);
    EXPECT_GT(f.Revenue, f.Profit);
    EXPECT_TRUE(q.PERatio > 1 && q.PERatio < 500) << q.PERatio;
    EXPECT_TRUE(q.ROE >= 5 && q.ROE < 35) << q.ROE;
    EXPECT_TRUE(cap > 1e8 && cap < 2e13) << q.MarketCap;
  }
}

TEST(MarketProfiles, SpreadOverRealisticRanges) {
  double lowest = 1e9, highest = 0;
  for (const std::string& symbol : someSymbols(200)) {
    const MarketProfile p = marketProfile(kSeed, symbol);
    EXPECT_TRUE(p.DailyVolatility >= 0.01 && p.DailyVolatility <= 0.03) << symbol;
    lowest = std::min(lowest, p.AnchorPrice);
    highest = std::max(highest, p.AnchorPrice);
  }
  EXPECT_LT(lowest, 20);
  EXPECT_GT(highest, 200);
}

}  // namespace
