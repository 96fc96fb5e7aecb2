// The two reads over all stored stocks: the whole list, newest update first, and the
// search by symbol or company name, highest price first.
#pragma once

#include "shell/http_types.h"

Response handleGetStocks(const Request& req);
Response handleSearch(const Request& req);
