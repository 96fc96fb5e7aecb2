// The refresh endpoint: simulates a quote and 100 days of history for a symbol (in market
// mode: the market model's candles and indicators since the last refresh, a year of them at
// the first, its quote and financials) and stores them, all in one transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "shell/http/http_types.h"
#include "simulator/market_quote.h"

// The longest symbol a refresh stores, in bytes (a UTF-8 character may take up to four).
inline constexpr std::size_t kMaxRefreshSymbolBytes = 64;

// From now on refreshes store the market model's days (simulator/market_quote.h) instead of
// the classic draws; nullopt goes back to those. Set at start, before serving.
void useMarketSimulation(std::optional<Market> market);

// Any method on "/api/refresh/<symbol>". 400 for an empty symbol ("股票代码不能为空"), one
// longer than kMaxRefreshSymbolBytes ("股票代码过长"), or one that is not UTF-8 or holds a NUL
// ("股票代码无效"), nothing drawn or stored for any of them;
// 500 with the engine's text of the first failed store step, the rows of the other steps
// kept; otherwise 200 with {"message","price","symbol","update_time"}.
Reply handleRefresh(const Request& req);
