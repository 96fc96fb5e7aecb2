// When the market model trades: its sessions, its trading days and the clock of its zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// The first trading day of the simulation, a Monday; day index 0.
inline constexpr std::chrono::sys_days kMarketOrigin{
    std::chrono::year{2000} / std::chrono::January / 3};

inline constexpr const char* kDefaultMarketSessions = "09:30-11:30,13:00-15:00";
inline constexpr const char* kDefaultMarketZone = "Asia/Shanghai";

// A session's opening and closing, in seconds into the local day.
struct MarketSession {
  int open = 0;
  int close = 0;
};

// Sessions on Monday to Friday, or `always`: round the clock on every day, weekends included.
struct MarketHours {
  bool always = false;
  std::vector<MarketSession> sessions;  // ascending, apart; unused when always
};

// "always", or sessions "HH:MM-HH:MM" separated by commas, each closing after it opens and
// opening after the one before closes (24:00 closes at midnight). nullopt for anything else.
std::optional<MarketHours> parseMarketSessions(std::string_view text);

// The seconds a whole trading day trades.
int tradingSeconds(const MarketHours& hours);
// The seconds traded on a trading day by secondsIntoDay.
int tradedSeconds(const MarketHours& hours, int secondsIntoDay);

// The index of date when it is a trading day, else of the trading day before it; -1 before
// the origin.
std::int64_t tradingDayAtOrBefore(const MarketHours& hours, std::chrono::sys_days date);
std::chrono::sys_days tradingDate(const MarketHours& hours, std::int64_t index);

// A zone's offsets from UTC: from each instant on (ascending), the offset in seconds.
struct MarketZone {
  std::vector<std::pair<std::time_t, int>> offsets;
};

// The zone of name in the system's time zone database (TZDIR, else /usr/share/zoneinfo), read
// through the C library with TZ set to it for the call and put back after: only while a
// single thread runs. nullopt when the database has no such zone.
std::optional<MarketZone> loadMarketZone(std::string_view name);

// A local calendar day and the seconds of it gone.
struct LocalMoment {
  std::chrono::sys_days day;
  int secondsIntoDay = 0;
};
LocalMoment localMoment(const MarketZone& zone, std::time_t t);

// The newest trading day that has begun by the moment and the seconds it has traded (the
// whole day's once it is over); index -1 when none has. Before today's first opening, today
// isn't one yet.
struct TradingProgress {
  std::int64_t index = -1;
  int traded = 0;
};
TradingProgress tradingProgress(const MarketHours& hours, const LocalMoment& moment);
