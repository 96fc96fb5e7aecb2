// Single-row lookups by path symbol: one stock's detail and its company's financials.
#pragma once

#include "shell/http/http_types.h"

// The whole stocks row for the symbol behind "/api/stock/" as one Stock object; 404
// "股票不存在" when there is no usable row, 400 when the symbol is empty.
Reply handleStockDetail(const Request& req);
// The four figures of the financials row for the symbol behind "/api/financials/"; id,
// symbol and update_time are not read and answer 0 and "". 404 "财务数据不存在" when there
// is no usable row, 400 when the symbol is empty.
Reply handleFinancials(const Request& req);
