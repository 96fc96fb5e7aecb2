// The access log (ACCESS_LOG=1): one line per answer, on standard error through the log's
// writer (log.h), gathered per thread and handed over in blocks, so that a line costs no
// lock and no system call.
//
//   2026/12/20 10:00:00 127.0.0.1 GET /api/stocks 200 1234 56us
//   2026/12/20 10:00:00 127.0.0.1 GET / 200 65536!cut 30000412us
//   (time, client address, method, target, status, bytes of body sent, "!cut" when the answer
//   ended before all of it was sent, microseconds to answer)
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

void enableAccessLog();
[[nodiscard]] bool accessLogEnabled();

struct AccessEntry {
  std::string_view client;
  std::string_view method;  // empty (written "-"): refused before the request line was read
  std::string_view target;  // as sent, escaped by appendEscapedField; empty is written "-"
  int status = 0;
  std::size_t bytes = 0;  // of the body, as far as it was sent
  bool cut = false;       // the client went away or stalled before the whole answer was sent
  std::chrono::microseconds took{0};
};

// Adds a line to the calling thread's block, handing the block over once it is large.
void logAccess(const AccessEntry& entry);
// Hands the calling thread's block over now; each event loop does so a few times a second,
// and once more when it ends.
void flushAccessLog();

// Appends field as a line shows it: each byte that is not part of well-formed UTF-8 (RFC
// 3629: no overlong forms, surrogates or code points past U+10FFFF), each control character
// (C0, DEL, and C1 even when well-formed), and space, backslash and double quote as \xHH
// (upper-case hex); every other byte as it is, so Chinese stays readable.
void appendEscapedField(std::string& out, std::string_view field);
