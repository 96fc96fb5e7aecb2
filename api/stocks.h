// The two reads over all stored stocks: the whole list, newest update first, and the
// search by symbol or company name, highest price first.
#pragma once

#include "shell/http/http_types.h"

Reply handleGetStocks(const Request& req);
Reply handleSearch(const Request& req);
