// The access log (ACCESS_LOG=1): one line per request on standard error, gathered per thread
// and written in blocks, so that the hot path makes no system call of its own for it.
//
//   2026/12/20 10:00:00 127.0.0.1 GET /api/stocks 200 1234 56us
//   (time, client address, method, target, status, bytes of body, microseconds to answer)
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

void enableAccessLog();
[[nodiscard]] bool accessLogEnabled();

// Adds a line to the calling thread's block, writing the block once it is large.
void logAccess(std::string_view client, std::string_view method, std::string_view target,
               int status, std::size_t bytes, std::chrono::microseconds took);
// Writes the calling thread's block now; each event loop does so a few times a second.
void flushAccessLog();
