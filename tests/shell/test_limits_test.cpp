// STOCK_TEST_LIMITS as start-up reads it: each name sets its own limit, and a bad entry is
// named rather than skipped (start-up exits on it).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "shell/app/test_limits.h"

namespace {

using namespace std::chrono_literals;

struct Applied {
  ServeOptions serve;
  ReadinessLimits readiness;
  std::optional<int> sqliteBusyMs;
  PgTestLimits postgres;
  std::optional<std::string> bad;
};

Applied apply(std::string_view text) {
  Applied a;
  a.bad = applyTestLimits(text, {&a.serve, &a.readiness, &a.sqliteBusyMs, &a.postgres});
  return a;
}

TEST(TestLimits, EachNameSetsItsOwnLimitAndTheRestKeepTheirDefaults) {
  const ServeOptions defaults;
  const Applied none = apply("");
  EXPECT_EQ(none.bad, std::nullopt);
  EXPECT_EQ(none.sqliteBusyMs, std::nullopt);
  EXPECT_EQ(none.readiness.logDropWindow, ReadinessLimits{}.logDropWindow);
  EXPECT_EQ(none.serve.stopBound, defaults.stopBound);
  EXPECT_EQ(none.postgres.stalledAfter, std::nullopt);
  EXPECT_EQ(none.postgres.readerIdle, std::nullopt);
  EXPECT_EQ(none.postgres.writeDeadline, std::nullopt);
  EXPECT_EQ(none.postgres.commitDeadline, std::nullopt);

  const Applied all =
      apply("body=1,linger=2,memory_wait=3,stop_bound=4,idle_quiet=5,sqlite_busy=3600000,"
            "log_drop_window=6,pg_stalled_after=7,pg_reader_idle=8,admin_wait=9,"
            "pg_write_deadline=10,pg_commit_wait=11");
  ASSERT_EQ(all.bad, std::nullopt);
  EXPECT_EQ(all.serve.limits.body, 1ms);
  EXPECT_EQ(all.serve.limits.linger, 2ms);
  EXPECT_EQ(all.serve.memoryWait, 3ms);
  EXPECT_EQ(all.serve.stopBound, 4ms);
  EXPECT_EQ(all.serve.idleQuiet, 5ms);
  EXPECT_EQ(all.sqliteBusyMs, std::optional(3'600'000));
  EXPECT_EQ(all.readiness.logDropWindow, 6ms);
  EXPECT_EQ(all.postgres.stalledAfter, std::optional(7ms));
  EXPECT_EQ(all.postgres.readerIdle, std::optional(8ms));
  // The admin port's wait for a request, every part of it; its answers' window stays.
  EXPECT_EQ(all.serve.adminLimits.firstByte, 9ms);
  EXPECT_EQ(all.serve.adminLimits.header, 9ms);
  EXPECT_EQ(all.serve.adminLimits.idle, 9ms);
  EXPECT_EQ(all.serve.adminLimits.sendWindow, defaults.adminLimits.sendWindow);
  EXPECT_EQ(all.postgres.writeDeadline, std::optional(10ms));
  EXPECT_EQ(all.postgres.commitDeadline, std::optional(11ms));
  // The limits operators set are not among them.
  EXPECT_EQ(all.serve.limits.idle, defaults.limits.idle);
  EXPECT_EQ(all.serve.limits.header, defaults.limits.header);
  EXPECT_EQ(all.serve.limits.sendWindow, defaults.limits.sendWindow);

  const Applied twice = apply("linger=7,linger=9");
  EXPECT_EQ(twice.bad, std::nullopt);
  EXPECT_EQ(twice.serve.limits.linger, 9ms);
}

// The text named is the exact piece between commas, blanks included. A trailing or doubled comma
// makes an empty piece, which is bad too, and a semicolon separates nothing, so
// "body=5;linger=100" is named whole.
TEST(TestLimits, ABadEntryIsTheOneNamed) {
  const struct {
    const char* text;
    const char* bad;
  } cases[] = {
      {"idle=100", "idle=100"},  // operators' own: IDLE_TIMEOUT
      {"Linger=100", "Linger=100"},
      {"linger", "linger"},
      {"linger=", "linger="},
      {"=100", "=100"},
      {"linger=0", "linger=0"},
      {"linger=-5", "linger=-5"},
      {"linger=3600001", "linger=3600001"},
      {"linger=1.5", "linger=1.5"},
      {"linger=100ms", "linger=100ms"},
      {"linger=100,", ""},
      {"linger=100,,body=5", ""},
      {"linger=100, body=5", " body=5"},
      {"body=5;linger=100", "body=5;linger=100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The expected text is wrapped in an optional because "" (an empty entry was bad) must not
    // pass for nullopt (nothing was bad).
    EXPECT_EQ(apply(c.text).bad, std::optional<std::string>(c.bad));
  }
}

}  // namespace
