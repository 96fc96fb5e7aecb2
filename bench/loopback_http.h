// A blocking HTTP/1.1 client for the benchmark's own measurements on 127.0.0.1: one
// keep-alive connection, one request at a time, the answer read whole.
#pragma once

#include <string>
#include <string_view>

// A connected socket, or -1 (errno says why).
int connectLoopback(int port);

// Sends GET path on fd and reads the whole answer. Returns the status (0 when the
// connection failed or the answer could not be framed); body receives the body.
int exchange(int fd, std::string_view path, std::string& body);
