// What a market-mode refresh keeps of a symbol's stored days: the days before the newest
// stored one, when they are the market's own; the newest, maybe stored while it was partial,
// and the days after it are written anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "simulator/market_calendar.h"
#include "store/records.h"

// The newest stored days a refresh compares with the market's before it keeps them.
inline constexpr std::int64_t kComparedStoredDays = 21;

// How many trading days, up to and with the one of index newest, a refresh makes first: from
// the oldest of the stored candles compared (the newest stored dates, oldest first) on, so
// that a later refresh makes a few days, not a year; a year's when nothing is stored or the
// stored dates are none the market could have made by now. When the stored days turn out
// not to be the market's, a year is made after all (firstDateToWrite).
std::size_t marketDaysToMake(const MarketHours& hours, std::int64_t newest,
                             std::span<const KLineData> stored);

// The date from which the symbol's rows are written anew: the newest stored date when the
// stored days (newest dates, oldest first, as compared: up to kComparedStoredDays of each
// table) are one a trading day, without a gap, in both tables, each but the newest equal
// to the one made for its date; else "": every row of the symbol is replaced.
std::string firstDateToWrite(const MarketHours& hours, std::span<const KLineData> made,
                             std::span<const TechnicalIndicator> madeDays,
                             std::span<const KLineData> stored,
                             std::span<const TechnicalIndicator> storedDays);
