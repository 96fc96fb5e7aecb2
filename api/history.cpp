#include "api/history.h"

#include "api/page.h"

// Not built yet: answers the page, as every unclaimed path does.
Response handleKLine(const Request& req) { return handleIndex(req); }
Response handleIndicators(const Request& req) { return handleIndex(req); }
