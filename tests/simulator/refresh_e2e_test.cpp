// The refresh endpoint over HTTP against the real executable: what it stores, what it
// answers, and many refreshes at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/json.h"
#include "tests/support/pg_client.h"
#include "tests/support/raw_client.h"
#include "tests/support/served_fixture.h"
#include "tests/support/sql.h"
#include "tests/support/wait_until.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

using RefreshE2E = ServedFixture;

// The success answer, checked for its exact key order and value types.
void expectSuccess(const HttpReply& r, const std::string& symbol) {
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  static const std::regex shape(
      "\\{\"message\":\"数据刷新成功\",\"price\":[1-5][0-9]{2},\"symbol\":\"[^\"]*\","
      "\"update_time\":\"\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\"\\}\n");
  EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
  const boost::json::value v = parseJson(r.body);
  ASSERT_TRUE(v.is_object());
  const auto& o = v.as_object();
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(o.at("message"), "数据刷新成功");
  EXPECT_EQ(o.at("symbol"), symbol.c_str());
  ASSERT_TRUE(o.at("price").is_number());
  const double price = o.at("price").to_number<double>();
  EXPECT_GE(price, 100);
  EXPECT_LE(price, 599);
  EXPECT_TRUE(o.at("update_time").is_string());
}

std::string field(const HttpReply& r, const char* key) {
  const auto v = parseJson(r.body);
  const auto& f = v.as_object().at(key);
  return f.is_string() ? std::string(f.as_string()) : std::to_string(f.to_number<std::int64_t>());
}

TEST_F(RefreshE2E, FirstAndSecondRefreshOfAAPL) {
  const HttpReply first = refresh("AAPL");
  expectSuccess(first, "AAPL");
  const Rows before = query("SELECT id, name, current_price, update_time FROM stocks");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0][1], "Apple Inc.");
  EXPECT_EQ(before[0][2], field(first, "price") + ".0");
  EXPECT_EQ(count("klines"), 100);
  EXPECT_EQ(count("indicators"), 100);
  EXPECT_EQ(query("SELECT count(DISTINCT symbol) || max(symbol) FROM klines")[0][0], "1AAPL");

  // A new second, a new price: the price is drawn from the clock's second, so only time
  // passing brings the next one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const HttpReply second = refresh("AAPL");
  expectSuccess(second, "AAPL");
  const Rows after = query("SELECT id, name, current_price, update_time FROM stocks");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0][0], before[0][0]);
  EXPECT_EQ(after[0][1], "Apple Inc.");
  EXPECT_EQ(after[0][2], field(second, "price") + ".0");
  EXPECT_NE(after[0][2], before[0][2]);
  EXPECT_GT(after[0][3], before[0][3]);
  EXPECT_LE(after[0][3], field(second, "update_time"));  // the answer's time is read last
  EXPECT_EQ(count("klines"), 200);
  EXPECT_EQ(count("indicators"), 200);
  // A second run on the same day doubles the rows of every date.
  EXPECT_EQ(query("SELECT count(*) FROM (SELECT date FROM klines GROUP BY date "
                  "HAVING count(*) <> 2) AS odd")[0][0],
            "0");
}

TEST_F(RefreshE2E, EverySymbolGetsItsOwnRowUnderItsExactText) {
  const struct {
    const char* encoded;
    const char* symbol;
    const char* name;
  } cases[] = {
      {"aapl", "aapl", "Unknown Company"},
      {"XYZ", "XYZ", "Unknown Company"},
      {"JPM", "JPM", "JPMorgan Chase & Co."},
      {"BRK%2FB", "BRK/B", "Unknown Company"},
      {"a/b/", "a/b/", "Unknown Company"},
      {"%20A%20", " A ", "Unknown Company"},
      {"%E8%B4%B5%E5%B7%9E%E8%8C%85%E5%8F%B0", "贵州茅台", "Unknown Company"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    expectSuccess(refresh(c.encoded), c.symbol);
    const std::string symbol = c.symbol;  // none of them holds a quote
    EXPECT_EQ(query("SELECT name FROM stocks WHERE symbol = '" + symbol + "'"),
              (Rows{{c.name}}));
    EXPECT_EQ(query("SELECT count(*) FROM klines WHERE symbol = '" + symbol + "'")[0][0], "100");
  }
  EXPECT_EQ(count("stocks"), std::int64_t(std::size(cases)));
  EXPECT_EQ(httpGet(svc_.port(), "/api/stocks").status, 200);
}

TEST_F(RefreshE2E, ANameChangedFromOutsideIsKept) {
  expectSuccess(refresh("AAPL"), "AAPL");
  execSql(svc_.db(), "UPDATE stocks SET name = 'Apple (renamed)', market_cap = 'x'");
  for (int i = 0; i < 2; ++i) expectSuccess(refresh("AAPL"), "AAPL");
  const Rows rows = query("SELECT name, market_cap <> 'x' FROM stocks");
  EXPECT_EQ(rows, (Rows{{"Apple (renamed)", "1"}}));
}

TEST_F(RefreshE2E, TwoSymbolsInOneSecondGetTheSamePrice) {
  std::string lastPrices = "none in the same second";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const HttpReply a = refresh("A");
    const HttpReply b = refresh("B");
    const Rows times = query("SELECT update_time FROM stocks WHERE symbol IN ('A', 'B')");
    ASSERT_EQ(times.size(), 2u);
    if (times[0][0] != times[1][0]) continue;  // the second turned in between: try again
    // The price is read a moment before the time: a refresh that the second turned within
    // has its price from one second and its time from the next. Tried again too; prices
    // that don't follow the clock differ in every attempt.
    if (field(a, "price") != field(b, "price")) {
      lastPrices = field(a, "price") + " and " + field(b, "price");
      continue;
    }
    EXPECT_EQ(query("SELECT count(DISTINCT current_price) FROM stocks")[0][0], "1");
    return;
  }
  FAIL() << "no two refreshes fell into one second with one price: " << lastPrices;
}

TEST_F(RefreshE2E, AnEmptySymbolIs400AndStoresNothing) {
  const HttpReply r = refresh("");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "股票代码不能为空\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(count("stocks") + count("klines") + count("indicators"), 0);
}

// Whichever step fails, first, middle or last, it undoes only itself: the answer is its text
// and the other two steps' rows are stored. (On PostgreSQL the refresh first goes in one
// round trip, where a failed statement aborts all after it; the others must still land.)
TEST_F(RefreshE2E, AFailingStepAnswers500AndKeepsTheOtherSteps) {
  struct Case {
    const char* table;
    long stocks, klines, indicators;
  };
  const Case cases[] = {
      {"stocks", 0, 100, 100},
      {"klines", 1, 0, 100},
      {"indicators", 1, 100, 0},
  };
  execSql(svc_.db(), perBackend("SELECT 1", "CREATE FUNCTION boom() RETURNS trigger LANGUAGE "
                                            "plpgsql AS $$BEGIN RAISE EXCEPTION 'boom'; END$$"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string table = c.table;
    execSql(svc_.db(), "DELETE FROM stocks; DELETE FROM klines; DELETE FROM indicators");
    execSql(svc_.db(),
            perBackend("CREATE TRIGGER fail_step BEFORE INSERT ON " + table +
                           " BEGIN SELECT RAISE(ABORT, 'boom'); END",
                       "CREATE TRIGGER fail_step BEFORE INSERT OR UPDATE ON " + table +
                           " FOR EACH ROW EXECUTE FUNCTION boom()"));
    const HttpReply r = refresh("AAPL");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "boom\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(count("stocks"), c.stocks);
    EXPECT_EQ(count("klines"), c.klines);
    EXPECT_EQ(count("indicators"), c.indicators);

    // Nothing of the failed refresh lingers on the connection: the next one stores whole.
    execSql(svc_.db(), perBackend("DROP TRIGGER fail_step", "DROP TRIGGER fail_step ON " + table));
    expectSuccess(refresh("AAPL"), "AAPL");
    EXPECT_EQ(count("stocks"), 1);
    EXPECT_EQ(count("klines"), c.klines + 100);
    EXPECT_EQ(count("indicators"), c.indicators + 100);
  }
}

TEST_F(RefreshE2E, SixteenRefreshesAtOnceWhileOthersRead) {
  constexpr int kRefreshes = 16;
  // Eight of one symbol, eight of their own.
  const auto symbolOf = [](int i) {
    std::string symbol = i < 8 ? "AAPL" : "S";
    if (i >= 8) symbol += std::to_string(i);
    return symbol;
  };
  std::atomic<bool> writing{true};
  std::atomic<int> readFailures{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      HttpConnection conn(svc_.port());
      while (writing) {
        const HttpReply r = conn.request("GET", "/api/stocks");
        if (r.status != 200) {
          ++readFailures;
          ADD_FAILURE() << r.status << " " << r.body;
        }
        ++reads;
      }
    });
  }
  std::vector<HttpReply> answers(kRefreshes);
  std::vector<std::thread> writers;
  for (int i = 0; i < kRefreshes; ++i) {
    writers.emplace_back([&, i] {
      answers[i] = refresh(symbolOf(i));
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();

  for (int i = 0; i < kRefreshes; ++i) {
    SCOPED_TRACE(i);
    expectSuccess(answers[i], symbolOf(i));
  }
  EXPECT_EQ(readFailures, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(count("stocks"), 9);
  EXPECT_EQ(count("klines"), 1600);
  EXPECT_EQ(count("indicators"), 1600);
  EXPECT_EQ(query("SELECT count(*) FROM klines WHERE symbol = 'AAPL'")[0][0], "800");
  EXPECT_EQ(svc_.log().find("locked"), std::string::npos) << svc_.log();
}

// The busy timeout far longer than the wait for every request to arrive, however slow the
// machine: a refresh that gave up on the lock held from outside would fail the test.
class QueuedRefreshE2E : public ServedFixture {
 protected:
  QueuedRefreshE2E() : ServedFixture([] {
    ServiceOptions o;
    o.environment = {{"STOCK_TEST_LIMITS", "sqlite_busy=60000"}};
    return o;
  }()) {}
};

// A client waits for its own refresh and those queued before it, not for the whole queue:
// each answer goes out when its refresh is stored. Checked by counting, at each answer,
// the refreshes stored so far: if answers waited for the queue to empty, every count would
// be all of them.
TEST_F(QueuedRefreshE2E, EachIsAnsweredWhenStored) {
  constexpr int kRefreshes = 16;
  const auto symbolOf = [](int i) {
    std::string symbol = "Q";
    return symbol += std::to_string(i);
  };
  // The write lock, held from outside until every request has arrived, lines them up.
  sqlite3* lock = nullptr;
  std::optional<PgSession> pgLock;
  if (usingPostgres()) {
    pgLock.emplace(svc_.db().conninfo);
    ASSERT_EQ(pgLock->exec("BEGIN; LOCK TABLE stocks IN EXCLUSIVE MODE"), std::nullopt);
  } else {
    ASSERT_EQ(sqlite3_open(svc_.dbPath().c_str(), &lock), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  std::vector<HttpReply> answers(kRefreshes);
  std::vector<std::int64_t> storedAtAnswer(kRefreshes);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRefreshes; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = refresh(symbolOf(i));
      storedAtAnswer[i] = count("stocks");
    });
  }
  // Every request arrived once every client is connected and the service has read them all.
  const int port = svc_.port();
  EXPECT_TRUE(waitUntil(
      [port] { return establishedConnections(port) == kRefreshes && unreadOpenConnections(port) == 0; },
      std::chrono::seconds(10)))
      << establishedConnections(port) << " connected, " << unreadOpenConnections(port)
      << " of them not read";
  if (usingPostgres()) {
    EXPECT_EQ(pgLock->exec("COMMIT"), std::nullopt);
  } else {
    EXPECT_EQ(sqlite3_exec(lock, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(lock);
  }
  for (auto& t : clients) t.join();

  for (int i = 0; i < kRefreshes; ++i) {
    SCOPED_TRACE(i);
    expectSuccess(answers[i], symbolOf(i));
  }
  // On PostgreSQL each thread has a write connection of its own and the refreshes run side by
  // side once the lock goes, so most may be stored before any client counts: no queue there.
  if (!usingPostgres()) {
    EXPECT_LT(*std::min_element(storedAtAnswer.begin(), storedAtAnswer.end()), kRefreshes / 2)
        << "the first answer came after most of the queue was stored";
  }
}

}  // namespace
