// The refresh endpoint: simulates a quote and 100 days of history for a symbol and stores them.
#pragma once

#include "shell/http_types.h"

Response handleRefresh(const Request& req);
