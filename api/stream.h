// The change stream's route: admits a stream among STREAM_LIMIT; the server serves it from
// then on (shell/server/stream_session.h), with the events refreshes publish (stream_hub.h).
#pragma once

#include "shell/http/http_types.h"

// 200 text/event-stream with a place taken among STREAM_LIMIT, which the server's stream
// gives back as it ends; 503 with Retry-After when every place is taken.
Reply handleStream(const Request& req);
