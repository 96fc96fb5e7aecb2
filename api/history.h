// The two history reads by path symbol: daily candles and daily indicator values, at most
// the 100 newest rows each.
#pragma once

#include "shell/http_types.h"

Response handleKLine(const Request& req);
Response handleIndicators(const Request& req);
