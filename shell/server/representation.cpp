#include "shell/server/representation.h"

#include "shell/server/accept_encoding.h"
#include "shell/server/answer_memory.h"
#include "shell/server/compression.h"
#include "shell/server/conditional.h"
#include "shell/server/entity_tag.h"

Response represent(const AnswerPreferences& preferences, Response res) {
  // Every answer of these routes says it may differ by Accept-Encoding, compressed or not, so
  // a cache never hands the identity bytes to a client that asked for gzip, or the reverse.
  res.varyEncoding = true;
  res.cacheControl = "no-cache";
  if (useGzip(codingWeights(preferences.acceptEncoding), res.body.size())) {
    const HeldAnswer compressing(gzipBound(res.body.size()));
    res.body = gzip(res.body);
    res.contentEncoding = "gzip";
  }
  res.etag = entityTag(res.body);
  if (noneMatchHolds(preferences.ifNoneMatch, res.etag)) {
    res.status = 304;
    res.body = std::string();
    res.contentType = {};
    res.contentEncoding = {};
    res.noSniff = false;
  }
  return res;
}
