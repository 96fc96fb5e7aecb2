#include "api/stock_detail.h"

#include "api/page.h"

// Not built yet: answers the page, as every unclaimed path does.
Response handleStockDetail(const Request& req) { return handleIndex(req); }
Response handleFinancials(const Request& req) { return handleIndex(req); }
