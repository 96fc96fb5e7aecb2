#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

#include "shell/app/test_clock.h"
#include "simulator/clock.h"

namespace {

TEST(ParseInstant, ReadsTheUtcInstantOfALocalTimeAndItsOffset) {
  const struct {
    const char* text;
    std::time_t want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-31T23:59:58+08:00", 1798732798},  // 15:59:58 UTC
      {"2026-12-31T15:59:58Z", 1798732798},
      {"2026-12-31T07:59:58-08:00", 1798732798},
      {"2027-01-01T05:29:58+13:30", 1798732798},
      {"2028-02-29T12:00:00Z", 1835438400},       // a leap day
      {"2000-02-29T00:00:00+00:00", 951782400},   // divisible by 400: a leap year
      {"1969-12-31T23:59:59Z", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseInstant(c.text), std::optional<std::time_t>(c.want));
  }
}

TEST(ParseInstant, RefusesWhatIsNoInstantWithItsOffset) {
  for (const char* text : {
           "",
           "2026-12-31T23:59:58",           // no offset: the zone would be the machine's
           "2026-12-31 23:59:58Z",          // a blank for the T
           "2026-12-31t23:59:58Z",
           "2027-02-29T00:00:00Z",          // not a leap year
           "2100-02-29T00:00:00Z",          // divisible by 100, not by 400
           "2026-04-31T00:00:00Z",
           "2026-13-01T00:00:00Z",
           "2026-00-10T00:00:00Z",
           "2026-12-00T00:00:00Z",
           "2026-12-31T24:00:00Z",
           "2026-12-31T23:60:00Z",
           "2026-12-31T23:59:60Z",
           "2026-12-31T23:59:58+8:00",
           "2026-12-31T23:59:58+0800",
           "2026-12-31T23:59:58+24:00",
           "2026-12-31T23:59:58+08:60",
           "2026-12-31T23:59:58Zjunk",
           "2026-12-31T23:59:58.5Z",
           "2026-1-31T23:59:58Z",
           "+026-12-31T23:59:58Z",
           "2026-12-31T-1:59:58Z",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseInstant(text), std::nullopt);
  }
}

TEST(TestClock, StartsAtItsInstantAndRunsOn) {
  const std::time_t start = *parseInstant("2026-12-31T23:59:58+08:00");
  startTestClock(start);
  const std::time_t first = nowSeconds();
  EXPECT_GE(first, start);
  EXPECT_LE(first, start + 1);
  // Running on: the clock reaches the next second (waiting on the clock itself, not a sleep
  // of a fixed length, with a bound should it stand still).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (nowSeconds() == first && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(nowSeconds(), first + 1);
  setClockSource(nullptr);
}

}  // namespace
