/*
 * Formats the current second into a per-thread buffer and reuses the text until the clock's second
 * changes, so no lock is needed.
 */
#include "shell/server/http_date.h"

#include <ctime>

std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return {text, length};
}

