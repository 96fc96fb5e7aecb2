#include "shell/app/test_limits.h"

#include <charconv>
#include <chrono>

namespace {

// One hour; small enough for the cast to int in setLimit.
constexpr long kLongest = 3'600'000;

// Where the named limit is kept, as milliseconds; false for a name not among them.
bool setLimit(std::string_view name, long ms, const TestLimits& limits) {
  const std::chrono::milliseconds value(ms);
  ServeOptions& serve = *limits.serve;
  if (name == "body") {
    serve.limits.body = value;
  } else if (name == "linger") {
    serve.limits.linger = value;
  } else if (name == "admin_wait") {
    serve.adminLimits.firstByte = serve.adminLimits.header = serve.adminLimits.idle = value;
  } else if (name == "memory_wait") {
    serve.memoryWait = value;
  } else if (name == "stop_bound") {
    serve.stopBound = value;
  } else if (name == "stream_heartbeat") {
    serve.limits.streamHeartbeat = value;
  } else if (name == "stream_retry") {
    serve.limits.streamRetry = value;
  } else if (name == "idle_quiet") {
    serve.idleQuiet = value;
  } else if (name == "sqlite_busy") {
    *limits.sqliteBusyMs = static_cast<int>(ms);
  } else if (name == "log_drop_window") {
    limits.readiness->logDropWindow = value;
  } else if (name == "pg_stalled_after") {
    limits.postgres->stalledAfter = value;
  } else if (name == "pg_reader_idle") {
    limits.postgres->readerIdle = value;
  } else if (name == "pg_write_deadline") {
    limits.postgres->writeDeadline = value;
  } else if (name == "pg_commit_wait") {
    limits.postgres->commitDeadline = value;
  } else {
    return false;
  }
  return true;
}

bool applyEntry(std::string_view entry, const TestLimits& limits) {
  const auto equals = entry.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view digits = entry.substr(equals + 1);
  long ms = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  // The number must fill the rest of the entry: in "body=5s" parsing stops at the s, so the entry
  // is refused.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || ms < 1 ||
      ms > kLongest) {
    return false;
  }
  return setLimit(entry.substr(0, equals), ms, limits);
}

}  // namespace

std::optional<std::string> applyTestLimits(std::string_view text, const TestLimits& limits) {
  if (text.empty()) return std::nullopt;
  for (std::size_t from = 0;;) {
    const auto comma = text.find(',', from);
    // For the last entry comma is npos, and substr stops at the end of text. A trailing comma
    // leaves an empty entry, which is refused.
    const std::string_view entry = text.substr(from, comma - from);
    if (!applyEntry(entry, limits)) return std::string(entry);
    if (comma == std::string_view::npos) return std::nullopt;
    from = comma + 1;
  }
}
