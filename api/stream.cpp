#include "api/stream.h"

#include "api/record_json.h"

#include "shell/http/event_stream.h"
#include "shell/http/reply.h"
#include "shell/http/stream_hub.h"
#include "store/change_feed.h"

Reply handleStream(const Request&) {
  if (!admitStream(streamRoom())) {
    Response full = unavailableReply("实时推送连接已满，请稍后重试");
    // Longer than a database's hiccup: a place frees as a stream ends, which takes its time.
    full.retryAfter = "5";
    co_return full;
  }
  Response res;
  res.contentType = kEventStreamType;
  co_return res;
}

void publishStoreChanges() {
  watchStoreChanges({
      .changed =
          [](const Stock& row) {
            JsonWriter json;
            writeRecord<kStockFields>(json, row);
            publishEvent("stock", json.text());
          },
      .mayHaveMissed = [] { publishEvent("resync", "{}"); },
  });
}
