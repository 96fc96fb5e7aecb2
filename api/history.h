// The two history reads by path symbol: daily candles and daily indicator values, at most
// the 100 newest rows each.
#pragma once

#include "shell/http/http_types.h"

// Up to 100 candles of the symbol behind "/api/kline/", newest date first, "symbol" left
// empty; null when there are none. 400 for an empty symbol; 500 with the engine's text when
// the query can't be run or stepping fails. Rows that don't convert are skipped.
Reply handleKLine(const Request& req);
// The same over indicators behind "/api/indicators/"; id, symbol and update_time are not read
// and answer 0 and "".
Reply handleIndicators(const Request& req);
