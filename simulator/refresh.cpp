#include "simulator/refresh.h"

#include "shell/reply.h"

// Not built yet.
Response handleRefresh(const Request&) { return errorReply("尚未实现", 501); }
