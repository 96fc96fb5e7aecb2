// The two history reads by path symbol: daily candles and daily indicator values, the 100
// newest rows each, or one per date for the dates the query picks.
#pragma once

#include "shell/http/http_types.h"

// Up to 100 candles of the symbol behind "/api/kline/", newest date first, "symbol" left
// empty; null when there are none. With days, from or to in the query (history_dates.h), one
// candle per date instead, the newest stored for it, of the dates they pick. 400 for an empty
// symbol or a parameter it can't take, with the parameter named; 500 with the engine's text
// when the query can't be run or stepping fails. Rows that don't convert are skipped.
Reply handleKLine(const Request& req);
// The same over indicators behind "/api/indicators/"; id, symbol and update_time are not read
// and answer 0 and "".
Reply handleIndicators(const Request& req);
