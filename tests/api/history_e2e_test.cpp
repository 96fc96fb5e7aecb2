// The K-line and indicator histories over real sockets: after refreshes and on rows written
// from outside.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/json.h"
#include "tests/support/served_fixture.h"
#include "tests/support/sql.h"

namespace {

// The local calendar date `days` before `date` (YYYY-MM-DD).
std::string daysBefore(const std::string& date, int days) {
  std::tm tm{};
  if (std::sscanf(date.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3) return "?";
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_mday -= days;
  tm.tm_hour = 12;  // clear of any daylight-saving shift
  tm.tm_isdst = -1;
  std::mktime(&tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// The service's clock, set so that its refreshes all fall on one known day (they would
// straddle midnight now and then on the machine's clock).
constexpr const char* kToday = "2026-06-15";
ServiceOptions onOneDay() {
  ServiceOptions o;
  o.environment = {{"TZ", "UTC"}, {"STOCK_TEST_CLOCK", "2026-06-15T10:00:00Z"}};
  return o;
}

using Keys = std::vector<std::string>;
const Keys kCandleKeys = {"symbol", "date", "open", "high", "low", "close", "volume"};
const Keys kIndicatorKeys = {"id",  "symbol", "date", "rsi",  "macd",
                             "macd_signal", "ma5", "ma10", "ma20", "update_time"};

struct HistoryRoute {
  const char* prefix;
  const char* table;
  const Keys* keys;
};
const HistoryRoute kRoutes[] = {
    {"/api/kline/", "klines", &kCandleKeys},
    {"/api/indicators/", "indicators", &kIndicatorKeys},
};

class HistoryFixture : public ServedFixture {
 protected:
  HistoryFixture() : ServedFixture(onOneDay()) {}
  // The answered list, after checking it is a 200 JSON list.
  boost::json::array list(const std::string& target) {
    const HttpReply r = get(target);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const auto v = parseJson(r.body);
    EXPECT_TRUE(v.is_array()) << r.body;
    return v.is_array() ? v.as_array() : boost::json::array();
  }
  // The dates of every object, after checking each has the route's keys in order and the
  // fields that are never read at their zero values.
  std::vector<std::string> datesOf(const boost::json::array& rows, const HistoryRoute& route) {
    std::vector<std::string> dates;
    for (const auto& row : rows) {
      EXPECT_EQ(keysOf(row), *route.keys);
      EXPECT_EQ(row.at("symbol"), "");
      if (row.as_object().contains("id")) {
        EXPECT_EQ(row.at("id").as_int64(), 0);
        EXPECT_EQ(row.at("update_time"), "");
      }
      if (row.as_object().contains("volume")) {
        EXPECT_TRUE(row.at("volume").is_int64());
      }
      dates.emplace_back(row.at("date").as_string());
    }
    return dates;
  }
};

TEST_F(HistoryFixture, OneRefreshAnswersAHundredDaysNewestFirst) {
  ASSERT_NO_FATAL_FAILURE(refreshOrFail("AAPL"));
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.prefix);
    const auto dates = datesOf(list(std::string(route.prefix) + "AAPL"), route);
    ASSERT_EQ(dates.size(), 100u);
    EXPECT_EQ(dates[0], kToday);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(dates[i], daysBefore(dates[0], i)) << i;
    EXPECT_EQ(get(std::string(route.prefix) + "MSFT").body, "null\n");
  }
  // The indicators hold an update time for every row, though the answer reads none.
  EXPECT_EQ(querySql(svc_.db(), "SELECT count(*) FROM indicators WHERE update_time != ''"),
            (std::vector<std::vector<std::string>>{{"100"}}));
}

TEST_F(HistoryFixture, TwoRefreshesOnOneDayAnswerTheFiftyNewestDatesTwice) {
  ASSERT_NO_FATAL_FAILURE(refreshOrFail("AAPL"));
  ASSERT_NO_FATAL_FAILURE(refreshOrFail("AAPL"));
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.prefix);
    EXPECT_EQ(countRows(svc_.db(), route.table), 200);
    const auto dates = datesOf(list(std::string(route.prefix) + "AAPL"), route);
    ASSERT_EQ(dates.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(dates[i], daysBefore(dates[0], i / 2)) << i;
  }
}

// The id of each answered row, which the test has written into a figure of every row (volume,
// rsi) so that the answer shows which of a date's rows it is.
std::vector<std::int64_t> idsOf(const boost::json::array& rows, const char* figure) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) {
    ids.push_back(static_cast<std::int64_t>(row.at(figure).to_number<double>()));
  }
  return ids;
}

// After three refreshes each of the 100 dates has three rows. The plain answer stays the 100
// newest rows; days, from and to answer one row per date, the newest stored for it (its
// highest id), newest date first, for the dates they pick; a value they can't take is a 400
// naming the parameter.
TEST_F(HistoryFixture, DaysFromAndToAnswerOneRowPerDateAndRefuseWhatTheyCantTake) {
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(refreshOrFail("AAPL"));
  execSql(svc_.db(), "UPDATE klines SET volume = id; UPDATE indicators SET rsi = id;");
  const std::string d0 = kToday;
  const auto d = [&](int back) { return daysBefore(d0, back); };

  struct Case {
    std::string query;
    int newest, oldest;  // the dates answered, as days back from the newest; newest > oldest: none
  };
  const Case valid[] = {
      {"days=100", 0, 99},
      {"days=1", 0, 0},
      {"days=1000", 0, 99},
      {"days=0007", 0, 6},
      {"days=%35", 0, 4},                    // escapes decoded
      {"days=5&x=1&Days=9", 0, 4},           // other parameters ignored
      {"from=" + d(9), 0, 9},                // the range's edges are in it
      {"to=" + d(90), 90, 99},
      {"from=" + d(15) + "&to=" + d(10), 10, 15},
      {"to=" + d(10) + "&from=" + d(15), 10, 15},
      {"days=3&from=" + d(50) + "&to=" + d(40), 40, 42},
      {"days=30&from=" + d(50) + "&to=" + d(40), 40, 50},
      {"from=" + d(0) + "&to=" + d(0), 0, 0},
      {"from=" + daysBefore(d0, -1), 1, 0},  // after the newest date: nothing
      {"to=" + d(100), 1, 0},                // before the oldest
      {"from=2024-02-29&to=2024-02-29", 1, 0},
  };
  const struct {
    std::string query;
    const char* refusal;
  } refused[] = {
      {"days=0", "参数 days 须为 1 到 1000 的整数"},
      {"days=1001", "参数 days 须为 1 到 1000 的整数"},
      {"days=abc", "参数 days 须为 1 到 1000 的整数"},
      {"days=1e2", "参数 days 须为 1 到 1000 的整数"},
      {"days=+5", "参数 days 须为 1 到 1000 的整数"},
      {"days=%2B5", "参数 days 须为 1 到 1000 的整数"},
      {"days=-1", "参数 days 须为 1 到 1000 的整数"},
      {"days=5.0", "参数 days 须为 1 到 1000 的整数"},
      {"days=99999999999999999999", "参数 days 须为 1 到 1000 的整数"},
      {"days=", "参数 days 须为 1 到 1000 的整数"},
      {"days", "参数 days 须为 1 到 1000 的整数"},
      {"days=+", "参数 days 须为 1 到 1000 的整数"},  // a blank
      {"from=2026-02-30", "参数 from 须为 YYYY-MM-DD 格式的日期"},
      {"from=2025-02-29", "参数 from 须为 YYYY-MM-DD 格式的日期"},
      {"from=2026-2-03", "参数 from 须为 YYYY-MM-DD 格式的日期"},
      {"from=20261201", "参数 from 须为 YYYY-MM-DD 格式的日期"},
      {"from=2026/12/01", "参数 from 须为 YYYY-MM-DD 格式的日期"},
      {"from=2026-12-01x", "参数 from 须为 YYYY-MM-DD 格式的日期"},
      {"from=0000-01-01", "参数 from 须为 YYYY-MM-DD 格式的日期"},
      {"from=", "参数 from 须为 YYYY-MM-DD 格式的日期"},
      {"to=2026-13-01", "参数 to 须为 YYYY-MM-DD 格式的日期"},
      {"to=2026-12-00", "参数 to 须为 YYYY-MM-DD 格式的日期"},
      {"from=" + d(10) + "&to=" + d(20), "参数 from 不能晚于 to"},
      {"days=5&days=5", "参数 days 只能给出一次"},
      {"from=" + d(1) + "&from=" + d(1), "参数 from 只能给出一次"},
      {"to=" + d(1) + "&to=" + d(2), "参数 to 只能给出一次"},
      {"days=5&to=2026-02-30", "参数 to 须为 YYYY-MM-DD 格式的日期"},
  };

  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.prefix);
    const std::string base = std::string(route.prefix) + "AAPL";
    const char* figure = route.table == std::string("klines") ? "volume" : "rsi";
    // The newest id of each date, and every id newest first, as stored.
    std::map<std::string, std::int64_t> newestOf;
    std::vector<std::int64_t> everyId;
    for (const auto& row : query(std::string("SELECT date, id FROM ") + route.table +
                                 " ORDER BY date DESC, id DESC")) {
      newestOf.try_emplace(row[0], std::stoll(row[1]));
      everyId.push_back(std::stoll(row[1]));
    }
    ASSERT_EQ(newestOf.size(), 100u);

    // Without the parameters: the 100 newest rows, 34 dates, as before; other parameters
    // change no byte.
    const HttpReply plain = get(base);
    const auto plainRows = list(base);
    const auto plainDates = datesOf(plainRows, route);
    ASSERT_EQ(plainDates.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(plainDates[i], d(i / 3)) << i;
    EXPECT_EQ(idsOf(plainRows, figure),
              std::vector<std::int64_t>(everyId.begin(), everyId.begin() + 100));
    for (const char* other : {"?", "?x=1", "?Days=5", "?day=5&q=a"}) {
      EXPECT_EQ(get(base + other).body, plain.body) << other;
    }

    for (const Case& c : valid) {
      SCOPED_TRACE(c.query);
      const HttpReply r = get(base + "?" + c.query);
      ASSERT_EQ(r.status, 200) << r.body;
      if (c.newest > c.oldest) {
        EXPECT_EQ(r.body, "null\n");
        continue;
      }
      const auto rows = list(base + "?" + c.query);
      std::vector<std::string> dates;
      std::vector<std::int64_t> ids;
      for (int back = c.newest; back <= c.oldest; ++back) {
        dates.push_back(d(back));
        ids.push_back(newestOf[d(back)]);
      }
      EXPECT_EQ(datesOf(rows, route), dates);
      EXPECT_EQ(idsOf(rows, figure), ids);
    }

    for (const auto& c : refused) {
      SCOPED_TRACE(c.query);
      const HttpReply r = get(base + "?" + c.query);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, std::string(c.refusal) + "\n");
    }
  }
}

TEST_F(HistoryFixture, ValuesAreWrittenInTheirOwnTypes) {
  // A volume beyond 2^53 shows it is never carried as a double; decimal texts read as numbers.
  execSql(svc_.db(),
          "INSERT INTO klines (symbol, date, open, high, low, close, volume) VALUES "
          "('X', '2026-01-02', 102, 102.5, 1e-7, -0.25, 9007199254740993), "
          "('X', '2026-01-01', '101', 1e21, 0, 100, '1234');"
          "INSERT INTO indicators (id, symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, "
          "update_time) VALUES (42, 'X', '2026-01-02', 55.5, -0.125, 0, 100, 2.5e-8, 1.5e300, "
          "'2026-01-02 10:00:00');");
  EXPECT_EQ(get("/api/kline/X").body,
            R"([{"symbol":"","date":"2026-01-02","open":102,"high":102.5,"low":1e-7,"close":-0.25,)"
            R"("volume":9007199254740993},)"
            R"({"symbol":"","date":"2026-01-01","open":101,"high":1e+21,"low":0,"close":100,)"
            R"("volume":1234}])"
            "\n");
  EXPECT_EQ(get("/api/indicators/X").body,
            R"([{"id":0,"symbol":"","date":"2026-01-02","rsi":55.5,"macd":-0.125,"macd_signal":0,)"
            R"("ma5":100,"ma10":2.5e-8,"ma20":1.5e+300,"update_time":""}])"
            "\n");
}

TEST_F(HistoryFixture, LookupComparesTheWholeSymbolExactly) {
  execSql(svc_.db(),
          "INSERT INTO klines (symbol, date, open, high, low, close, volume) VALUES "
          "('AAPL', '2026-01-01', 1, 1, 1, 1, 1), ('A/B', '2026-01-02', 1, 1, 1, 1, 1), "
          "('BRK/B', '2026-01-03', 1, 1, 1, 1, 1);"
          "INSERT INTO indicators (symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, "
          "update_time) VALUES ('AAPL', '2026-01-01', 1, 1, 1, 1, 1, 1, 't'), "
          "('A/B', '2026-01-02', 1, 1, 1, 1, 1, 1, 't'), "
          "('BRK/B', '2026-01-03', 1, 1, 1, 1, 1, 1, 't');");
  using Dates = std::vector<std::string>;
  const struct {
    const char* symbolPath;
    Dates dates;
  } cases[] = {
      {"AAPL", Dates{"2026-01-01"}},
      {"A/B", Dates{"2026-01-02"}},
      {"BRK%2FB", Dates{"2026-01-03"}},
      {"aapl", Dates{}},
      {"A", Dates{}},
      {"AAPL%20", Dates{}},
      {"%25", Dates{}},
      {"NEVER", Dates{}},
  };
  for (const auto& route : kRoutes) {
    for (const auto& c : cases) {
      const std::string target = std::string(route.prefix) + c.symbolPath;
      SCOPED_TRACE(target);
      if (c.dates.empty()) {
        const HttpReply r = get(target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "null\n");
        continue;
      }
      EXPECT_EQ(datesOf(list(target), route), c.dates);
    }
  }
}

TEST_F(HistoryFixture, RowsThatDontConvertAreSkippedAfterTheLimit) {
  if (usingPostgres()) GTEST_SKIP() << "text in a REAL column is SQLite's type affinity";
  // 101 days of rows; the two newest are broken, so the newest hundred leave 98.
  const std::string days =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 100) ";
  execSql(svc_.db(),
          days +
              "INSERT INTO klines (symbol, date, open, high, low, close, volume) "
              "SELECT 'X', date('2026-06-30', '-' || i || ' days'), 1, 2, 0.5, 1.5, 10 FROM n;" +
              days +
              "INSERT INTO indicators (symbol, date, rsi, macd, macd_signal, ma5, ma10, ma20, "
              "update_time) SELECT 'X', date('2026-06-30', '-' || i || ' days'), 50, 0, 0, 1, 1, "
              "1, 't' FROM n;"
              "UPDATE klines SET volume = 'n/a' WHERE date = '2026-06-30';"
              "UPDATE klines SET open = NULL WHERE date = '2026-06-29';"
              "UPDATE indicators SET rsi = 'n/a' WHERE date = '2026-06-30';"
              "UPDATE indicators SET ma20 = NULL WHERE date = '2026-06-29';");
  for (const auto& route : kRoutes) {
    // The dated answer takes its 100 dates first too.
    for (const char* query : {"", "?days=100", "?to=2026-06-30&days=100"}) {
      SCOPED_TRACE(std::string(route.prefix) + query);
      const auto dates = datesOf(list(std::string(route.prefix) + "X" + query), route);
      ASSERT_EQ(dates.size(), 98u);
      EXPECT_EQ(dates.front(), "2026-06-28");
      EXPECT_EQ(dates.back(), daysBefore("2026-06-30", 99));
    }
  }
}

TEST_F(HistoryFixture, AQueryThatCantRunIs500WithTheEnginesText) {
  execSql(svc_.db(), "DROP TABLE klines; DROP TABLE indicators;");
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.prefix);
    for (const char* query : {"", "?days=5", "?from=2026-01-01&to=2026-02-01"}) {
      SCOPED_TRACE(query);
      const HttpReply r = get(std::string(route.prefix) + "X" + query);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, perBackend(std::string("no such table: ") + route.table,
                                   std::string("relation \"") + route.table + "\" does not exist") +
                            "\n");
    }
  }
}

TEST_F(HistoryFixture, AStepThatFailsPartWayIs500NotAShortList) {
  // Views in the tables' places over an index on (symbol, date), so rows come straight from
  // the index: the newest reads, the next one's value fails to evaluate. They have an id, which
  // PostgreSQL's lookup orders ties of a date by.
  svc_.kill();
  execSql(svc_.db(),
          failingValueSetup() +
              "DROP TABLE klines; DROP TABLE indicators;"
              "CREATE TABLE base (symbol TEXT, date TEXT, v REAL);"
              "CREATE INDEX base_by_day ON base (symbol, date);"
              "INSERT INTO base VALUES ('X', '2026-01-03', 1), ('X', '2026-01-02', 2), "
              "('X', '2026-01-01', 3);"
              "CREATE VIEW klines AS SELECT symbol, date, CASE WHEN date = '2026-01-02' "
              "THEN " + failingValue("v") + " ELSE v END AS open, v AS high, v AS low, v AS close, "
              "1 AS volume, 0 AS id FROM base;"
              "CREATE VIEW indicators AS SELECT symbol, date, CASE WHEN date = '2026-01-02' "
              "THEN " + failingValue("v") + " ELSE v END AS rsi, v AS macd, v AS macd_signal, "
              "v AS ma5, v AS ma10, v AS ma20, 't' AS update_time, 0 AS id FROM base;");
  ASSERT_TRUE(svc_.start()) << svc_.log();
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.prefix);
    const HttpReply r = get(std::string(route.prefix) + "X");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "malformed JSON\n");
  }
}

}  // namespace
