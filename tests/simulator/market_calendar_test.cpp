// When the market trades: the sessions setting, which day is the newest begun and how much of
// it has traded, and the zone's clock read from the system's zone database.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "simulator/market_calendar.h"

namespace {

using namespace std::chrono;

std::time_t instant(year_month_day date, int hour, int minute = 0, int second = 0) {
  return system_clock::to_time_t(sys_seconds{sys_days{date}} + hours{hour} + minutes{minute} +
                                 seconds{second});
}

TEST(MarketSessions, ParseTheDefaultsListsAndAlwaysAndRefuseTheRest) {
  const struct Case {
    const char* text;
    std::optional<std::vector<std::pair<int, int>>> sessions;  // nullopt: refused
  } cases[] = {
      {"09:30-11:30,13:00-15:00", {{{34200, 41400}, {46800, 54000}}}},
      {"00:00-24:00", {{{0, 86400}}}},
      {"22:00-23:59", {{{79200, 86340}}}},
      {"09:30-11:30,11:30-15:00", std::nullopt},  // touching
      {"13:00-15:00,09:30-11:30", std::nullopt},  // out of order
      {"09:30-09:30", std::nullopt},
      {"15:00-09:30", std::nullopt},
      {"9:30-11:30", std::nullopt},
      {"09:60-11:30", std::nullopt},
      {"24:00-24:00", std::nullopt},
      {"09:30-24:01", std::nullopt},
      {"09:30-11:30,", std::nullopt},
      {"", std::nullopt},
      {"Always", std::nullopt},
      {"09:30-11:30 ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<MarketHours> hours = parseMarketSessions(c.text);
    ASSERT_EQ(hours.has_value(), c.sessions.has_value());
    if (!hours) continue;
    EXPECT_FALSE(hours->always);
    std::vector<std::pair<int, int>> got;
    for (const MarketSession& s : hours->sessions) got.emplace_back(s.open, s.close);
    EXPECT_EQ(got, *c.sessions);
  }
  const std::optional<MarketHours> always = parseMarketSessions("always");
  ASSERT_TRUE(always);
  EXPECT_TRUE(always->always);
  EXPECT_EQ(tradingSeconds(*always), 86400);
}

TEST(MarketSessions, TheNewestDayBegunAndHowMuchOfItHasTraded) {
  const MarketHours sessions = *parseMarketSessions("09:30-11:30,13:00-15:00");
  const MarketHours always = *parseMarketSessions("always");
  ASSERT_EQ(tradingSeconds(sessions), 4 * 3600);
  const struct Case {
    const char* name;
    const MarketHours& hours;
    year_month_day day;
    int secondsIntoDay;
    const char* newest;  // nullptr: none
    int traded;
  } cases[] = {
      // 2027-01-06 is a Wednesday.
      {"before the opening", sessions, 2027y / January / 6, 9 * 3600, "2027-01-05", 14400},
      {"at the opening", sessions, 2027y / January / 6, 34200, "2027-01-05", 14400},
      {"a second in", sessions, 2027y / January / 6, 34201, "2027-01-06", 1},
      {"lunch", sessions, 2027y / January / 6, 12 * 3600, "2027-01-06", 7200},
      {"after lunch", sessions, 2027y / January / 6, 13 * 3600 + 60, "2027-01-06", 7260},
      {"the closing", sessions, 2027y / January / 6, 15 * 3600, "2027-01-06", 14400},
      {"a Monday morning", sessions, 2027y / January / 11, 3600, "2027-01-08", 14400},
      {"a Sunday", sessions, 2027y / January / 10, 40000, "2027-01-08", 14400},
      {"the origin's morning", sessions, 2000y / January / 3, 9 * 3600, nullptr, 0},
      {"before the origin", sessions, 1999y / December / 31, 40000, nullptr, 0},
      {"round the clock, a Sunday", always, 2027y / January / 10, 40000, "2027-01-10", 40000},
      {"round the clock, midnight", always, 2027y / January / 10, 0, "2027-01-09", 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TradingProgress p = tradingProgress(c.hours, {sys_days{c.day}, c.secondsIntoDay});
    if (!c.newest) {
      EXPECT_EQ(p.index, -1);
      continue;
    }
    ASSERT_GE(p.index, 0);
    const year_month_day date{tradingDate(c.hours, p.index)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()));
    EXPECT_STREQ(text, c.newest);
    EXPECT_EQ(p.traded, c.traded);
    EXPECT_EQ(tradingDayAtOrBefore(c.hours, tradingDate(c.hours, p.index)), p.index);
  }
}

TEST(MarketZones, ReadTheOffsetsOfTheZoneDatabaseWhateverTheProcessZone) {
  const struct Case {
    const char* zone;
    std::time_t at;
    year_month_day day;
    int secondsIntoDay;
  } cases[] = {
      {"Asia/Shanghai", instant(2027y / January / 6, 4), 2027y / January / 6, 12 * 3600},
      {"Asia/Shanghai", instant(2027y / January / 5, 16), 2027y / January / 6, 0},
      {"UTC", instant(2027y / January / 6, 4, 5, 6), 2027y / January / 6, 4 * 3600 + 306},
      // New York leaves standard time at 07:00 UTC on 14 March 2027.
      {"America/New_York", instant(2027y / March / 14, 6, 59, 59), 2027y / March / 14,
       3600 + 3599},
      {"America/New_York", instant(2027y / March / 14, 7), 2027y / March / 14, 3 * 3600},
      {"America/New_York", instant(2027y / July / 1, 13, 30), 2027y / July / 1, 9 * 3600 + 1800},
      {"Asia/Kolkata", instant(2027y / January / 6, 4), 2027y / January / 6, 9 * 3600 + 1800},
  };
  ::setenv("TZ", "Pacific/Auckland", 1);
  ::tzset();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.at));
    const std::optional<MarketZone> zone = loadMarketZone(c.zone);
    ASSERT_TRUE(zone);
    const LocalMoment m = localMoment(*zone, c.at);
    EXPECT_EQ(m.day, sys_days{c.day});
    EXPECT_EQ(m.secondsIntoDay, c.secondsIntoDay);
  }
  // The process's own zone is left as it was.
  EXPECT_STREQ(std::getenv("TZ"), "Pacific/Auckland");
  ::unsetenv("TZ");
  ::tzset();
  for (const char* bad : {"Mars/Olympus", "", "../../etc/passwd", "/usr/share/zoneinfo/UTC",
                          "Asia"}) {
    EXPECT_FALSE(loadMarketZone(bad)) << bad;
  }
}

}  // namespace
