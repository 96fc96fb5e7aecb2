// The simulated 100-day histories: daily candles and indicator values scattered around a
// stock's current price, one row per calendar day back from today.
#pragma once

#include <optional>
#include <string>

#include "store/db.h"
#include "store/records.h"

// Days of history written per run; day 0 is today.
inline constexpr int kHistoryDays = 100;

// Appends kHistoryDays rows to klines for stock.Symbol around stock.CurrentPrice, five
// draws per row. The engine's text of the first insert that fails (which ends the run; the
// rows before it stay), or nullopt.
[[nodiscard]] std::optional<std::string> storeKLineData(WriteSession& session, Stock stock);

// Appends kHistoryDays rows to indicators, six draws per row, each stamped with the time it
// was written. Failures as for storeKLineData.
[[nodiscard]] std::optional<std::string> storeIndicatorData(WriteSession& session, Stock stock);
