/*
 * Formats one line per request into a buffer owned by the calling thread, and writes that buffer
 * to standard error once it reaches 32 KiB or a flush is asked for. Threads share only the on/off
 * flag, which logAccess leaves its callers to check.
 */
#include "shell/access_log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <ctime>
#include <string>

namespace {

constexpr std::size_t kBlock = 32 * 1024;

std::atomic<bool> gEnabled{false};

struct Block {
  std::string text;
  std::time_t second = 0;
  char stamp[24] = {};
  std::size_t stampLength = 0;
};
thread_local Block tBlock;

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace

void enableAccessLog() { gEnabled.store(true, std::memory_order_relaxed); }

bool accessLogEnabled() { return gEnabled.load(std::memory_order_relaxed); }

void logAccess(std::string_view client, std::string_view method, std::string_view target,
               int status, std::size_t bytes, std::chrono::microseconds took) {
  Block& b = tBlock;
  const std::time_t now = std::time(nullptr);
  // The stamp is rebuilt only when the second changes; further lines within that second reuse it.
  if (now != b.second) {
    std::tm local{};
    localtime_r(&now, &local);
    // 20 characters and the terminator for a four-digit year: 21 of the 24 bytes.
    b.stampLength = std::strftime(b.stamp, sizeof b.stamp, "%Y/%m/%d %H:%M:%S ", &local);
    b.second = now;
  }
  std::string& out = b.text;
  out.append(b.stamp, b.stampLength);
  out += client;
  out += ' ';
  out += method;
  out += ' ';
  out += target;
  out += ' ';
  appendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  appendNumber(out, bytes);
  out += ' ';
  appendNumber(out, static_cast<std::uint64_t>(took.count()));
  out += "us\n";
  if (out.size() >= kBlock) flushAccessLog();
}

void flushAccessLog() {
  std::string& out = tBlock.text;
  // Whole lines per write (a block ends on a line), so threads' blocks never cut a line.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t w = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    // A failed write ends the loop and the clear below drops the rest, so the buffer can't grow
    // while standard error refuses it.
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  out.clear();
}
