// The simulated 100-day histories: daily candles and indicator values scattered around a
// stock's current price, one row per calendar day back from today.
#pragma once

#include <vector>

#include "store/records.h"

// Days of history made per run; day 0 is today.
inline constexpr int kHistoryDays = 100;

// kHistoryDays candles for stock.Symbol around stock.CurrentPrice, today first: per row the
// date is read from the clock, then five draws are made.
std::vector<KLineData> generateKLineData(const Stock& stock);

// kHistoryDays indicator days, today first: per row the date is read, six draws are made,
// and the row is stamped with the time it was made.
std::vector<TechnicalIndicator> generateIndicatorData(const Stock& stock);
