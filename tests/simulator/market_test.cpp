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

// 2027-01-06 is a Wednesday.
const LocalMoment kWednesdayNoon = at(2027y / January / 6, 12);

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
  // Each invariant over one candle and the one before it (null for the first).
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
      {"Monday to Friday", [](auto, const KLineData& k) {
         const weekday w = weekdayOf(k.Date);
         return w != Saturday && w != Sunday;
       }},
      {"the next trading day after the one before", [](const KLineData* before, const KLineData& k) {
         if (!before) return true;
         const weekday w = weekdayOf(before->Date);
         int y0 = 0, y1 = 0;
         unsigned m0 = 0, d0 = 0, m1 = 0, d1 = 0;
         std::sscanf(before->Date.c_str(), "%d-%u-%u", &y0, &m0, &d0);
         std::sscanf(k.Date.c_str(), "%d-%u-%u", &y1, &m1, &d1);
         const auto days = (sys_days{year{y1} / month{m1} / day{d1}} -
                            sys_days{year{y0} / month{m0} / day{d0}}).count();
         return days == (w == Friday ? 3 : 1);
       }},
      {"opens near the close before", [](const KLineData* before, const KLineData& k) {
         return !before || std::abs(k.Open / before->Close - 1) < 0.15;
       }},
  };
  const LocalMoment moments[] = {
      kWednesdayNoon,
      at(2027y / January / 9, 15),      // a Saturday: Friday is the newest
      at(2027y / January / 4, 0, 0, 1),  // a Monday, a second in
      at(2027y / January / 8, 23, 59, 59),
      at(2000y / March / 1, 9, 30),     // a short history near the origin
  };
  for (const LocalMoment& moment : moments) {
    for (const std::string& symbol : someSymbols(40)) {
      const MarketSeries s = marketSeries(kSeed, symbol, moment, kMarketRefreshDays);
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

TEST(MarketCandles, AYearOfTradingDaysEndingTodayOrOnTheFridayBefore) {
  const struct Case {
    LocalMoment moment;
    const char* newest;
  } cases[] = {
      {kWednesdayNoon, "2027-01-06"},
      {at(2027y / January / 9, 15), "2027-01-08"},
      {at(2027y / January / 10, 23, 59, 59), "2027-01-08"},
      {at(2027y / January / 11, 0), "2027-01-11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newest);
    const MarketSeries s = marketSeries(kSeed, "AAPL", c.moment, kMarketRefreshDays);
    ASSERT_EQ(s.candles.size(), kMarketRefreshDays);
    EXPECT_EQ(s.candles.back().Date, c.newest);
  }
  EXPECT_TRUE(marketSeries(kSeed, "AAPL", at(1999y / December / 31, 12), 10).candles.empty());
  EXPECT_EQ(marketSeries(kSeed, "AAPL", at(2000y / January / 4, 12), 10).candles.size(), 2u);
}

TEST(MarketCandles, TheSameSeedGivesTheSameMarketAndAnotherSeedAnother) {
  const MarketSeries a = marketSeries(kSeed, "AAPL", kWednesdayNoon, kMarketRefreshDays);
  const MarketSeries same = marketSeries(kSeed, "AAPL", kWednesdayNoon, kMarketRefreshDays);
  const MarketSeries other = marketSeries(kSeed + 1, "AAPL", kWednesdayNoon, kMarketRefreshDays);
  const MarketSeries otherSymbol = marketSeries(kSeed, "MSFT", kWednesdayNoon, kMarketRefreshDays);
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
  } cases[] = {
      {"Wednesday then Thursday", kWednesdayNoon, at(2027y / January / 7, 10)},
      {"Friday then Monday", at(2027y / January / 8, 18, 30), at(2027y / January / 11, 9, 45)},
      {"a second later", kWednesdayNoon, at(2027y / January / 6, 12, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& symbol : someSymbols(20)) {
      const MarketSeries first = marketSeries(kSeed, symbol, c.first, kMarketRefreshDays);
      const MarketSeries later = marketSeries(kSeed, symbol, c.later, kMarketRefreshDays + 5);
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

TEST(MarketCandles, ADayOpensAtItsOpenAndEndsAtItsClose) {
  const MarketSeries whole = marketSeries(kSeed, "AAPL", at(2027y / January / 7, 0), 2);
  const MarketSeries opening = marketSeries(kSeed, "AAPL", at(2027y / January / 6, 0), 1);
  const MarketSeries ending = marketSeries(kSeed, "AAPL", at(2027y / January / 6, 23, 59, 59), 1);
  const MarketSeries second = marketSeries(kSeed, "AAPL", at(2027y / January / 6, 12, 0, 1), 1);
  const MarketSeries noon = marketSeries(kSeed, "AAPL", kWednesdayNoon, 1);
  const KLineData& wednesday = whole.candles.front();
  EXPECT_EQ(opening.candles.back().Close, wednesday.Open);
  EXPECT_NEAR(ending.candles.back().Close, wednesday.Close, wednesday.Close * 0.002);
  // A second moves the price a little, if at all.
  EXPECT_NEAR(second.candles.back().Close, noon.candles.back().Close,
              noon.candles.back().Close * 0.002);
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
      marketSeries(kSeed, "AAPL", kWednesdayNoon, 1).closes,
      marketSeries(kSeed, "TSLA", at(2000y / February / 1, 8), 1).closes,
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
  for (const std::string& symbol : someSymbols(30)) {
    SCOPED_TRACE(symbol);
    const MarketRefresh r = fetchMarketRefresh(kSeed, symbol, wednesdayNoonShanghai);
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
