// What a refresh stores in market mode, all from the one market model: the candles and their
// indicators, the quote of the newest candle and the company's financials.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/market_calendar.h"
#include "store/records.h"

// Trading days a market-mode refresh stores: a year of them, so that weekly and monthly
// candles have something to show.
inline constexpr std::size_t kMarketRefreshDays = 260;

// "$" + the amount in billions ("B"), or in trillions ("T") from a trillion on, with at least
// three significant digits: $2.85T, $745B, $0.852B.
std::string marketCapText(double dollars);

// Which market: the seed, when it trades and its zone.
struct Market {
  std::uint64_t seed = 0;
  MarketHours hours;
  MarketZone zone;
};

struct MarketRefresh {
  Stock quote;
  std::vector<KLineData> candles;                // oldest first
  std::vector<TechnicalIndicator> indicators;    // one per candle, in the same order
  Financials financials;
};

// Everything a refresh of symbol stores at time now, with the candles and indicator days of
// the newest `days` trading days. The quote is the newest candle's: its close, the change from the close before
// it (none when there is none), market cap = price × shares, P/E = cap / yearly profit, ROE and
// debt ratio = debt / (debt + equity) in percent from the financials. Every row is stamped
// with now. Nothing in it when now is before the market's origin.
MarketRefresh fetchMarketRefresh(const Market& market, std::string_view symbol, std::time_t now,
                                 std::size_t days = kMarketRefreshDays);
