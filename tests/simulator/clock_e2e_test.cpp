// The simulator's dates and update times across the turns of the calendar, with the service's
// clock set (STOCK_TEST_CLOCK) and its zone (TZ): one process refreshes just before a turn,
// another on the same database just after it, and the histories are read across it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/json.h"
#include "tests/support/service.h"
#include "tests/support/shared_database.h"

namespace {

// A process of the test on shared's database, in zone at clock.
ServiceOptions onShared(const SharedDatabase& shared, const std::string& zone,
                        const std::string& clock) {
  ServiceOptions o;
  o.environment = {{"TZ", zone}, {"STOCK_TEST_CLOCK", clock}};
  shared.use(o);
  return o;
}

std::string stringField(const boost::json::value& v, const char* key) {
  return std::string(v.as_object().at(key).as_string());
}

// The dates of a history answer, in the order given.
std::vector<std::string> datesOf(const HttpReply& r) {
  std::vector<std::string> dates;
  const boost::json::value v = parseJson(r.body);
  if (!v.is_array()) return dates;
  for (const auto& row : v.as_array()) dates.push_back(stringField(row, "date"));
  return dates;
}

// Refreshes symbol on port, expecting 200; answers the update time it reports.
std::string refreshedAt(int port, const std::string& symbol) {
  const HttpReply r = httpGet(port, "/api/refresh/" + symbol);
  EXPECT_EQ(r.status, 200) << r.body;
  if (r.status != 200) return "";
  return stringField(parseJson(r.body), "update_time");
}

TEST(ClockTurns, DatesAndUpdateTimesCrossTheTurnAndHistoriesAreReadAcrossIt) {
  const struct Case {
    const char* name;
    const char* zone;
    const char* before;  // the first process's clock
    const char* after;   // the second's
    // The local minute each refresh's update time falls in (the clock runs on, and a slow
    // start may take it a few seconds further).
    const char* beforeMinute;
    const char* afterMinute;
    const char* dayBeforeLast;  // the day before the first refresh's day
    const char* lastBefore;     // the first refresh's day
    const char* firstAfter;     // the second's
    const char* oldest;         // 99 days before the first refresh's day
  } cases[] = {
      {"a year's turn east of UTC", "Asia/Shanghai", "2026-12-31T23:59:30+08:00",
       "2027-01-01T00:00:00+08:00", "2026-12-31 23:59:", "2027-01-01 00:00:", "2026-12-30",
       "2026-12-31", "2027-01-01", "2026-09-23"},
      {"a year's turn west of UTC, the clock given in UTC", "America/Los_Angeles",
       "2027-01-01T07:59:30Z", "2027-01-01T08:00:00Z", "2026-12-31 23:59:",
       "2027-01-01 00:00:", "2026-12-30", "2026-12-31", "2027-01-01", "2026-09-23"},
      {"a month's end in UTC", "UTC", "2027-04-30T23:59:30Z", "2027-05-01T00:00:00+00:00",
       "2027-04-30 23:59:", "2027-05-01 00:00:", "2027-04-29", "2027-04-30", "2027-05-01",
       "2027-01-21"},
      {"29 February 2028 into March", "Asia/Shanghai", "2028-02-29T23:59:30+08:00",
       "2028-03-01T00:00:00+08:00", "2028-02-29 23:59:", "2028-03-01 00:00:", "2028-02-28",
       "2028-02-29", "2028-03-01", "2027-11-22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedDatabase shared("clock");
    ASSERT_FALSE(shared.work.empty());
    {
      TestService before(onShared(shared, c.zone, c.before));
      ASSERT_TRUE(before.start()) << before.log();
      EXPECT_TRUE(refreshedAt(before.port(), "AAPL").starts_with(c.beforeMinute));
      EXPECT_TRUE(refreshedAt(before.port(), "TSLA").starts_with(c.beforeMinute));
    }
    TestService after(onShared(shared, c.zone, c.after));
    ASSERT_TRUE(after.start()) << after.log();
    const int port = after.port();
    const std::string updated = refreshedAt(port, "AAPL");
    EXPECT_TRUE(updated.starts_with(c.afterMinute)) << updated;

    // Newest update first, across the turn.
    const boost::json::value list = parseJson(httpGet(port, "/api/stocks").body);
    ASSERT_TRUE(list.is_array() && list.as_array().size() == 2) << list;
    EXPECT_EQ(stringField(list.as_array()[0], "symbol"), "AAPL");
    EXPECT_EQ(stringField(list.as_array()[0], "update_time"), updated);
    EXPECT_TRUE(stringField(list.as_array()[1], "update_time").starts_with(c.beforeMinute));

    const std::vector<std::string> lastThree{c.firstAfter, c.lastBefore, c.dayBeforeLast};
    const std::string range =
        std::string("?from=") + c.dayBeforeLast + "&to=" + c.firstAfter;
    for (const char* route : {"/api/kline/AAPL", "/api/indicators/AAPL"}) {
      SCOPED_TRACE(route);
      EXPECT_EQ(datesOf(httpGet(port, std::string(route) + "?days=3")), lastThree);
      EXPECT_EQ(datesOf(httpGet(port, route + range)), lastThree);
      // Two refreshes a day apart: 101 dates, the oldest the first refresh's.
      const std::vector<std::string> all = datesOf(httpGet(port, std::string(route) + "?days=1000"));
      ASSERT_EQ(all.size(), 101u);
      EXPECT_EQ(all.back(), c.oldest);
      // The symbol refreshed only before the turn ends on the day before it.
      const std::string tsla = std::string(route).replace(std::string(route).rfind('/') + 1, 4, "TSLA");
      const std::vector<std::string> before = datesOf(httpGet(port, tsla + "?days=1000"));
      ASSERT_EQ(before.size(), 100u);
      EXPECT_EQ(before.front(), c.lastBefore);
      EXPECT_EQ(before.back(), c.oldest);
    }
  }
}

TEST(ClockTurns, AClockThatIsNoInstantIsAFatalStartLine) {
  for (const char* clock : {"2027-02-29T00:00:00Z", "2026-12-31T23:59:58", "tomorrow"}) {
    SCOPED_TRACE(clock);
    ServiceOptions o;
    o.environment = {{"STOCK_TEST_CLOCK", clock}};
    TestService svc(o);
    svc.launch();
    EXPECT_EQ(svc.waitExit(std::chrono::seconds(15)), std::optional(1));
    EXPECT_NE(svc.log().find(std::string("STOCK_TEST_CLOCK: not an instant") ), std::string::npos)
        << svc.log();
    EXPECT_EQ(svc.log().find("数据库初始化成功"), std::string::npos) << svc.log();
  }
}

}  // namespace
