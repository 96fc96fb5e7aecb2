// The dashboard page, read from templates/index.html on every request.
#pragma once

#include "shell/http_types.h"

Response handleIndex(const Request& req);
