// The change stream's route: admits a stream among STREAM_LIMIT; the server serves it from
// then on (shell/server/stream_session.h), with the events published here from the store's
// changes (store/change_feed.h) through the hub (shell/http/stream_hub.h).
#pragma once

#include "shell/http/http_types.h"

// 200 text/event-stream with a place taken among STREAM_LIMIT, which the server's stream
// gives back as it ends; 503 with Retry-After when every place is taken.
Reply handleStream(const Request& req);

// From now on, every stocks row the store sees change is published as `event: stock` with the
// row as /api/stocks writes it, and a blind spot of the store's watcher as `event: resync`.
void publishStoreChanges();
