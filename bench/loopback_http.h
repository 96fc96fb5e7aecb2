// A blocking HTTP/1.1 client for the benchmark's own measurements on 127.0.0.1: one
// keep-alive connection, one request at a time, the answer read whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A connected socket, or -1 (errno says why).
int connectLoopback(int port);

// One answer as read off the connection.
struct Answer {
  int status = 0;             // 0 when the connection failed or the answer could not be framed
  std::string head;           // the status line and the header lines, up to the blank line
  std::string body;
  std::size_t wireBytes = 0;  // head, blank line and body: what the client took off the socket
};

// Sends GET path with the header lines given (each ending in CR LF) on fd and reads the whole
// answer; a 304 or 204 carries no body.
Answer fetchAnswer(int fd, std::string_view path, std::string_view headers);

// The value of the header named (any case) in head, or empty.
std::string_view headerValue(std::string_view head, std::string_view name);

// Sends GET path on fd and reads the whole answer. Returns the status (0 when the
// connection failed or the answer could not be framed); body receives the body.
int exchange(int fd, std::string_view path, std::string& body);
