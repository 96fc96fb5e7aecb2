/*
 * Fills in the Response values handlers return, ending each JSON or text body with a line feed; a
 * redirect carries no body.
 */
#include "shell/http/reply.h"

#include <utility>

Response jsonReply(JsonWriter&& json) {
  // Checked before the text is taken, so a document with an unencodable value never goes out as a
  // 200.
  if (json.failed()) return errorReply(json.failure(), 500);
  Response res;
  res.contentType = kJsonType;
  res.body = std::move(json.text());
  res.body += '\n';
  return res;
}

Response errorReply(std::string_view message, int status) {
  Response res;
  res.status = status;
  res.contentType = kTextType;
  res.noSniff = true;
  res.body.reserve(message.size() + 1);
  res.body += message;
  res.body += '\n';
  return res;
}

Response unavailableReply(std::string_view message) {
  Response res = errorReply(message, 503);
  res.retryAfter = "1";
  return res;
}

Response redirectReply(std::string location) {
  Response res;
  res.status = 301;
  res.location = std::move(location);
  return res;
}
