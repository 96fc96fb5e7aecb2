#include "shell/app/test_clock.h"

#include <atomic>
#include <charconv>
#include <chrono>

#include "simulator/clock.h"

namespace {

using SteadyTicks = std::chrono::steady_clock::duration::rep;

std::atomic<std::time_t> gStart{0};
std::atomic<SteadyTicks> gStartedAt{0};

std::time_t testClockNow() {
  const std::chrono::steady_clock::duration since(
      std::chrono::steady_clock::now().time_since_epoch().count() -
      gStartedAt.load(std::memory_order_relaxed));
  return gStart.load(std::memory_order_relaxed) +
         static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Exactly width digits at text[at] as a number from low to high.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t width, int low,
                            int high) {
  if (text.size() < at + width) return std::nullopt;
  int value = 0;
  const char* first = text.data() + at;
  const auto [end, ec] = std::from_chars(first, first + width, value);
  // from_chars takes a leading minus; a field is digits only.
  if (ec != std::errc() || end != first + width || *first == '-' || value < low || value > high)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::time_t> parseInstant(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS is 19 characters; then Z or ±HH:MM.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto y = digitsAt(text, 0, 4, 1, 9999);
  const auto mo = digitsAt(text, 5, 2, 1, 12);
  const auto d = digitsAt(text, 8, 2, 1, 31);
  const auto h = digitsAt(text, 11, 2, 0, 23);
  const auto mi = digitsAt(text, 14, 2, 0, 59);
  const auto s = digitsAt(text, 17, 2, 0, 59);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  const year_month_day date{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
  if (!date.ok()) return std::nullopt;

  seconds offset{0};
  const std::string_view zone = text.substr(19);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':')
      return std::nullopt;
    const auto oh = digitsAt(zone, 1, 2, 0, 23);
    const auto om = digitsAt(zone, 4, 2, 0, 59);
    if (!oh || !om) return std::nullopt;
    offset = hours{*oh} + minutes{*om};
    if (zone[0] == '-') offset = -offset;
  }
  const sys_seconds local = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
  return static_cast<std::time_t>((local - offset).time_since_epoch().count());
}

void startTestClock(std::time_t start) {
  gStart.store(start, std::memory_order_relaxed);
  gStartedAt.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
  // The source's release store publishes both values to every thread that reads the clock.
  setClockSource(&testClockNow);
}
