// A small blocking HTTP/1.1 client for end-to-end tests, on 127.0.0.1, and the replies it
// reads, whether it sent the request or the test wrote the bytes itself.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpReply {
  int status = 0;  // 0: no answer (connection failed or closed early)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection.
HttpReply httpRequest(int port, std::string_view method, std::string_view target,
                      std::string_view body = {}, const Headers& extra = {});
inline HttpReply httpGet(int port, std::string_view target) {
  return httpRequest(port, "GET", target);
}

// A keep-alive connection for several requests in a row, from 127.0.0.1 or from another
// loopback address (127.0.0.2, ...: another client as the server tells them apart).
class HttpConnection {
 public:
  explicit HttpConnection(int port, std::string_view from = {});
  ~HttpConnection();
  bool connected() const;
  HttpReply request(std::string_view method, std::string_view target);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends bytes unchanged and returns all the server sends until it closes the connection or
// the timeout passes.
std::string rawExchange(int port, std::string_view bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The replies found in a byte stream, in order; a truncated or garbled tail yields no reply
// and sets complete to false.
std::vector<HttpReply> splitReplies(std::string_view bytes, bool& complete);
