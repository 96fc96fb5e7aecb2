// Date and update-time texts and stepping back by calendar days.
#include "simulator/clock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/simulator/scripted_sources.h"
#include "tests/support/time_zone.h"

namespace {

// Takes the year and month as people write them and stores the offsets std::tm wants: 2024 and 1
// become tm_year 124 and tm_mon 0. The other fields stay zero, including tm_isdst, which says that
// daylight saving is not in effect.
std::tm civil(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

TEST(Texts, AreZeroPaddedDateAndTime) {
  const std::tm t = civil(2024, 1, 5, 3, 4, 5);
  EXPECT_EQ(dateText(t), "2024-01-05");
  EXPECT_EQ(updateTimeText(t), "2024-01-05 03:04:05");
  EXPECT_EQ(updateTimeText(civil(1999, 12, 31, 23, 59, 59)), "1999-12-31 23:59:59");
}

// The 400-day row crosses the leap day of 2024: 366 days lead from 2025-01-15 back to 2024-01-15,
// and the other 34 to 2023-12-12.
TEST(DaysBefore, StepsCalendarDaysAcrossMonthAndYearEnds) {
  const struct {
    std::tm from;
    int days;
    const char* expected;
  } cases[] = {
      {civil(2024, 6, 15, 10, 20, 30), 0, "2024-06-15 10:20:30"},
      {civil(2024, 6, 15, 10, 20, 30), 1, "2024-06-14 10:20:30"},
      {civil(2024, 5, 1, 0, 0, 0), 1, "2024-04-30 00:00:00"},
      {civil(2024, 3, 1, 23, 59, 59), 1, "2024-02-29 23:59:59"},  // leap year
      {civil(2023, 3, 1, 12, 0, 0), 1, "2023-02-28 12:00:00"},
      {civil(2100, 3, 1, 12, 0, 0), 1, "2100-02-28 12:00:00"},    // century, not leap
      {civil(2000, 3, 1, 12, 0, 0), 1, "2000-02-29 12:00:00"},    // 400th year, leap
      {civil(2024, 1, 1, 8, 0, 0), 1, "2023-12-31 08:00:00"},
      {civil(2024, 3, 31, 8, 0, 0), 31, "2024-02-29 08:00:00"},
      {civil(2024, 1, 1, 12, 0, 0), 99, "2023-09-24 12:00:00"},
      {civil(2025, 1, 15, 6, 7, 8), 400, "2023-12-12 06:07:08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::tm stepped = daysBefore(c.from, c.days);
    EXPECT_EQ(updateTimeText(stepped), c.expected);
    EXPECT_EQ(dateText(stepped), std::string(c.expected).substr(0, 10));
  }
}

// Near midnight, stepping back by 24-hour periods lands on the wrong day once a
// daylight-saving change lies in between; these instants catch that.
TEST(DaysBefore, KeepsDateAndTimeOfDayAcrossDaylightSavingChanges) {
  // In New York, 10 March 2024 had only 23 hours, so 24 hours before 2024-03-11 00:30 is
  // 2024-03-09 23:30, a day too early. In autumn the 25-hour day errs the other way: 48 hours
  // before 2024-11-04 23:30 is 2024-11-03 00:30.
  const struct {
    const char* zone;
    std::time_t at;
    const char* local;
    int days;
    const char* expected;
  } cases[] = {
      {"America/New_York", 1710131400, "2024-03-11 00:30:00", 1, "2024-03-10 00:30:00"},
      {"America/New_York", 1730781000, "2024-11-04 23:30:00", 2, "2024-11-02 23:30:00"},
      {"Europe/Berlin", 1711924200, "2024-04-01 00:30:00", 1, "2024-03-31 00:30:00"},
      {"Europe/Berlin", 1730154600, "2024-10-28 23:30:00", 2, "2024-10-26 23:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.local);
    // Checked before the zone is set, since the C library may quietly use UTC for a zone it can't
    // find. The skip leaves the whole test, not just this row.
    if (!std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / c.zone)) {
      GTEST_SKIP() << "no time-zone data for " << c.zone << " in /usr/share/zoneinfo";
    }
    ScopedTimeZone zone(c.zone);
    const std::tm local = localTime(c.at);
    // Proves that the zone is in force before the stepping is judged.
    ASSERT_EQ(updateTimeText(local), c.local);
    EXPECT_EQ(updateTimeText(daysBefore(local, c.days)), c.expected);
  }
}

TEST(NowUpdateTimeText, IsTheClocksLocalTime) {
  ScopedTimeZone zone("UTC");
  FixedClock clock(1704110400);
  EXPECT_EQ(nowSeconds(), 1704110400);
  EXPECT_EQ(nowUpdateTimeText(), "2024-01-01 12:00:00");
}

}  // namespace
