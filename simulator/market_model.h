// The market model: every symbol's trading days from a fixed origin, simulated forward from
// a seed, so that any day's candle is a function of the seed, the symbol and the date alone,
// however and whenever it is asked for.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "simulator/market_calendar.h"
#include "store/records.h"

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

// Symbol's trading days up to the moment (local time in the market's zone): the closes of all
// of them from the origin, oldest first, and the candles of the newest `count` (fewer when
// there are fewer), oldest first, each with Symbol and a date text, prices in cents. A day
// whose sessions have begun but not ended is partial: the price has run along that day's path
// up to the moment (one point a trading minute, the same whenever it is read; between two
// points on the line joining them), its high and low are the extremes so far and its volume
// the share of the day's traded. Before today's first opening the newest is the day before,
// whole. Both empty before the origin.
struct MarketSeries {
  std::vector<double> closes;
  std::vector<KLineData> candles;
};
MarketSeries marketSeries(std::uint64_t seed, std::string_view symbol, const MarketHours& hours,
                          const LocalMoment& moment, std::size_t count);
