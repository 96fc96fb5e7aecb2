// The request and response values that handlers see: plain data, no sockets, so every
// handler can be called and checked directly.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

struct Request {
  std::string_view method;
  std::string_view path;   // percent-decoded
  std::string_view query;  // raw, without the '?'
  // On a subtree route, the decoded path after the route's pattern (the path symbol);
  // empty on an exact route.
  std::string_view symbol;
};

struct Response {
  int status = 200;
  // The handful of headers handlers set; the server adds framing (length, date, connection).
  std::string_view contentType;  // always a static text
  bool noSniff = false;
  std::string location;  // set on redirects only
  std::string_view retryAfter;  // seconds, always a static text; set on 503 only
  std::string body;
  // Set by the server on the read routes' answers (shell/server/representation.h), never by
  // handlers: the body's coding, the tag of the bytes sent, and how caches may keep them.
  std::string_view contentEncoding;  // always a static text
  bool varyEncoding = false;
  std::string etag;
  std::string_view cacheControl;  // always a static text
  // Set by the server on a stream route's 200: the connection goes on as an event stream.
  bool eventStream = false;
};

// What a handler returns: awaited on the thread that serves the connection, so a handler
// waiting on the database holds no thread. Handlers that wait on nothing answer at once.
using Reply = boost::asio::awaitable<Response>;
