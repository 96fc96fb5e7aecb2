#include "simulator/market_calendar.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using std::chrono::sys_days;

constexpr int kSecondsPerDay = 86400;

// "HH:MM" as seconds into the day, 00:00 to 24:00.
std::optional<int> clockTime(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (const std::size_t i : {0u, 1u, 3u, 4u}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (minute > 59 || hour > 24 || (hour == 24 && minute != 0)) return std::nullopt;
  return hour * 3600 + minute * 60;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The UTC offset the C library gives t under the TZ in force.
int offsetAt(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return static_cast<int>(local.tm_gmtoff);
}

// A zone file begins with these four bytes; a name glibc can't find it falls back to UTC for,
// silently, so the file is looked at first.
bool isZoneFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string_view(magic, 4) == "TZif";
}

}  // namespace

std::optional<MarketHours> parseMarketSessions(std::string_view text) {
  MarketHours hours;
  if (text == "always") {
    hours.always = true;
    return hours;
  }
  int closedAt = -1;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item.size() != 11 || item[5] != '-') return std::nullopt;
    const std::optional<int> open = clockTime(item.substr(0, 5));
    const std::optional<int> close = clockTime(item.substr(6));
    if (!open || !close || *open >= *close || *open <= closedAt) return std::nullopt;
    if (*open == kSecondsPerDay) return std::nullopt;
    hours.sessions.push_back({*open, *close});
    closedAt = *close;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return hours;
}

int tradingSeconds(const MarketHours& hours) {
  if (hours.always) return kSecondsPerDay;
  int total = 0;
  for (const MarketSession& s : hours.sessions) total += s.close - s.open;
  return total;
}

int tradedSeconds(const MarketHours& hours, int secondsIntoDay) {
  if (hours.always) return std::clamp(secondsIntoDay, 0, kSecondsPerDay);
  int traded = 0;
  for (const MarketSession& s : hours.sessions) {
    traded += std::clamp(secondsIntoDay, s.open, s.close) - s.open;
  }
  return traded;
}

std::int64_t tradingDayAtOrBefore(const MarketHours& hours, sys_days date) {
  const std::int64_t days = (date - kMarketOrigin).count();
  if (days < 0) return -1;
  if (hours.always) return days;
  const std::int64_t weekday = days % 7;  // 0 Monday ... 6 Sunday
  return days / 7 * 5 + std::min<std::int64_t>(weekday, 4);
}

sys_days tradingDate(const MarketHours& hours, std::int64_t index) {
  if (hours.always) return kMarketOrigin + std::chrono::days{index};
  return kMarketOrigin + std::chrono::days{index / 5 * 7 + index % 5};
}

std::optional<MarketZone> loadMarketZone(std::string_view name) {
  const char* dir = std::getenv("TZDIR");
  const std::filesystem::path file =
      std::filesystem::path(dir && *dir ? dir : "/usr/share/zoneinfo") / std::string(name);
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos ||
      !isZoneFile(file)) {
    return std::nullopt;
  }
  const char* before = std::getenv("TZ");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TZ", std::string(name).c_str(), 1);
  ::tzset();

  // Every day from before the origin to 2100; a change between two noons is found to the
  // second by halving. No zone changes its offset twice within a day.
  MarketZone zone;
  const std::time_t start = std::chrono::system_clock::to_time_t(
      std::chrono::sys_seconds{kMarketOrigin - std::chrono::days{7}});
  const std::time_t end = std::chrono::system_clock::to_time_t(std::chrono::sys_seconds{
      sys_days{std::chrono::year{2100} / std::chrono::January / 1}});
  int offset = offsetAt(start);
  zone.offsets.emplace_back(std::time_t{0}, offset);
  for (std::time_t day = start; day < end; day += kSecondsPerDay) {
    const int next = offsetAt(day + kSecondsPerDay);
    if (next == offset) continue;
    std::time_t same = day, changed = day + kSecondsPerDay;
    while (changed - same > 1) {
      const std::time_t mid = same + (changed - same) / 2;
      (offsetAt(mid) == offset ? same : changed) = mid;
    }
    zone.offsets.emplace_back(changed, next);
    offset = next;
  }

  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  return zone;
}

LocalMoment localMoment(const MarketZone& zone, std::time_t t) {
  auto after = std::upper_bound(zone.offsets.begin(), zone.offsets.end(), t,
                                [](std::time_t x, const auto& entry) { return x < entry.first; });
  const int offset = after == zone.offsets.begin() ? 0 : std::prev(after)->second;
  const std::int64_t local = static_cast<std::int64_t>(t) + offset;
  const std::int64_t day = floorDiv(local, kSecondsPerDay);
  return {sys_days{std::chrono::days{day}}, static_cast<int>(local - day * kSecondsPerDay)};
}

TradingProgress tradingProgress(const MarketHours& hours, const LocalMoment& moment) {
  std::int64_t index = tradingDayAtOrBefore(hours, moment.day);
  if (index < 0) return {};
  const int whole = tradingSeconds(hours);
  if (tradingDate(hours, index) != moment.day) return {index, whole};
  const int traded = tradedSeconds(hours, moment.secondsIntoDay);
  if (traded > 0) return {index, traded};
  return index == 0 ? TradingProgress{} : TradingProgress{index - 1, whole};
}
