// The market model: every symbol's trading days from a fixed origin, simulated forward from
// a seed, so that any day's candle is a function of the seed, the symbol and the date alone,
// however and whenever it is asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

#include "store/records.h"

// The first trading day of the simulation, a Monday; day index 0.
inline constexpr std::chrono::sys_days kMarketOrigin{
    std::chrono::year{2000} / std::chrono::January / 3};

// What a symbol is, drawn once from the seed and the symbol.
struct MarketProfile {
  double AnchorPrice = 0;        // the level the price reverts to, 8 to 400
  double DailyVolatility = 0;    // the long-run daily standard deviation of returns, 1–3 %
  double SharesOutstanding = 0;  // whole shares
  double YearlyProfit = 0;       // dollars
  double Revenue = 0;            // dollars
  double ROE = 0;                // percent
  double DebtToEquity = 0;       // debt / equity
  double DailyTurnover = 0;      // the share of the shares traded on a quiet day
};

MarketProfile marketProfile(std::uint64_t seed, std::string_view symbol);

// Trading days are Monday to Friday. The index of date when it is one, else of the trading
// day before it; -1 before the origin.
std::int64_t tradingDayAtOrBefore(std::chrono::sys_days date);
std::chrono::sys_days tradingDate(std::int64_t index);

// The local calendar day of t and the seconds of it gone, as the simulator's clock reads them.
struct LocalMoment {
  std::chrono::sys_days day;
  int secondsIntoDay = 0;
};
LocalMoment localMoment(std::time_t t);

// Symbol's trading days up to the moment: the closes of all of them from the origin, oldest
// first, and the candles of the newest `count` (fewer when there are fewer), oldest first,
// each with Symbol and a date text, prices in cents. A day that has begun but not ended is
// partial: the price has run along that day's path up to the moment (the path is the same
// whenever it is read), its high and low are the extremes so far and its volume the day's
// share gone. Days run round the clock, to local midnight; on a weekend Friday is the newest,
// whole. Both empty before the origin.
struct MarketSeries {
  std::vector<double> closes;
  std::vector<KLineData> candles;
};
MarketSeries marketSeries(std::uint64_t seed, std::string_view symbol, const LocalMoment& moment,
                          std::size_t count);
