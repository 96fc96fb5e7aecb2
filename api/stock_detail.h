// Single-row lookups by path symbol: one stock's detail and its company's financials.
#pragma once

#include "shell/http_types.h"

Response handleStockDetail(const Request& req);
Response handleFinancials(const Request& req);
