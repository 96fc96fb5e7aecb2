// The stock list and the search, over real sockets on rows written from outside.
#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/json.h"
#include "tests/support/served_fixture.h"
#include "tests/support/sql.h"

namespace {

using StocksFixture = ServedFixture;

// Ids follow insertion order, so the expected order 2, 1, 3 can only come from the update times:
// 10:00:02, then 10:00:00, then the 2025 row.
TEST_F(StocksFixture, ListsEveryStockNewestUpdateFirstWithAllKeysInOrder) {
  execSql(svc_.db(),
          stockRow("AAPL", "Apple Inc.", "150", "1.5", "2026-12-20 10:00:00") +
              stockRow("JPM", "JPMorgan Chase & Co.", "200.5", "-0.5", "2026-12-20 10:00:02") +
              stockRow("OLD", "Old Co.", "1e-7", "0", "2025-01-01 00:00:00"));
  const HttpReply r = get("/api/stocks");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            R"([{"id":2,"symbol":"JPM","name":"JPMorgan Chase \u0026 Co.","current_price":200.5,)"
            R"("change":-1.25,"change_percent":-0.5,"market_cap":"$417B","pe_ratio":20,"roe":15,)"
            R"("debt_ratio":40,"update_time":"2026-12-20 10:00:02"},)"
            R"({"id":1,"symbol":"AAPL","name":"Apple Inc.","current_price":150,"change":-1.25,)"
            R"("change_percent":1.5,"market_cap":"$417B","pe_ratio":20,"roe":15,"debt_ratio":40,)"
            R"("update_time":"2026-12-20 10:00:00"},)"
            R"({"id":3,"symbol":"OLD","name":"Old Co.","current_price":1e-7,"change":-1.25,)"
            R"("change_percent":0,"market_cap":"$417B","pe_ratio":20,"roe":15,"debt_ratio":40,)"
            R"("update_time":"2025-01-01 00:00:00"}])"
            "\n");
}

TEST_F(StocksFixture, RowsThatDontConvertAreSkippedAndNumericTextsRead) {
  if (usingPostgres()) GTEST_SKIP() << "text in a REAL column is SQLite's type affinity";
  // SQLite's REAL affinity turns the text '123.5' into a number but keeps 'n/a' as text. Of the
  // three rows only GOOD converts: one of the others has a NULL name, the other a price that is no
  // number.
  execSql(svc_.db(),
          stockRow("GOOD", "Good", "'123.5'", "0", "2026-12-20 10:00:03") +
              stockRow("NULLNAME", "x", "1", "0", "2026-12-20 10:00:02") +
              "UPDATE stocks SET name = NULL WHERE symbol = 'NULLNAME';" +
              stockRow("TEXTPRICE", "y", "'n/a'", "0", "2026-12-20 10:00:01"));
  const auto list = parseJson(get("/api/stocks").body);
  ASSERT_TRUE(list.is_array());
  // An assertion rather than an expectation, since the lines below index the first element.
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].at("symbol"), "GOOD");
  // as_double throws unless the number was parsed as a double, so the price needs a fraction; 123
  // would parse as an integer.
  EXPECT_EQ(list.as_array()[0].at("current_price").as_double(), 123.5);
  // A table of another shape fails every whole-row read: the list is empty, not an error.
  const struct {
    // The id column is added when the table is created, so it is left out here. Against the usual
    // eleven columns the first shape has ten (no debt_ratio) and the second twelve (one extra).
    const char* columns;
    const char* values;
  } shapes[] = {
      {"symbol TEXT, name TEXT, current_price REAL, change REAL, change_percent REAL, "
       "market_cap TEXT, pe_ratio REAL, roe REAL, update_time TEXT",
       "'A', 'a', 1, 1, 1, '$1B', 1, 1, 't'"},
      {"symbol TEXT, name TEXT, current_price REAL, change REAL, change_percent REAL, "
       "market_cap TEXT, pe_ratio REAL, roe REAL, debt_ratio REAL, update_time TEXT, extra TEXT",
       "'A', 'a', 1, 1, 1, '$1B', 1, 1, 1, 't', 'x'"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.columns);
    // The table is replaced while the service keeps running. Each inserted value would convert, so
    // an empty answer can only come from the column layout.
    execSql(svc_.db(), std::string("DROP TABLE stocks; CREATE TABLE stocks (id INTEGER PRIMARY KEY, ") +
                               shape.columns + "); INSERT INTO stocks VALUES (1, " + shape.values + ");");
    EXPECT_EQ(get("/api/stocks").body, "null\n");
  }
}

TEST_F(StocksFixture, AnInfiniteValueIsAnErrorNotAnEmptySuccess) {
  // SQLite reads the literal 9e999 as infinity because it overflows a double; PostgreSQL takes the
  // quoted word instead.
  execSql(svc_.db(), stockRow("INF", "Inf Co.", perBackend("9e999", "'Infinity'"), "0", "2026-12-20 10:00:00"));
  // Both answers carry current_price, so both must fail on the same row.
  for (const char* target : {"/api/stocks", "/api/search?q=INF"}) {
    SCOPED_TRACE(target);
    const HttpReply r = get(target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "无法编码为 JSON 的数值: +Inf\n");
  }
}

TEST_F(StocksFixture, AFailingStepIsA500WithTheEnginesTextNotATruncatedList) {
  // A view in the table's place, whose name column fails to evaluate for one row.
  svc_.kill();
  // OK has the later update time ('b' over 'a') and the higher price (2 over 1), so it precedes
  // BOOM in the list and in the search alike. The failure therefore comes after a good row, which
  // must not be sent alone as a success.
  execSql(svc_.db(),
          failingValueSetup() +
              "DROP TABLE stocks; CREATE TABLE base (id INTEGER PRIMARY KEY, symbol TEXT, name TEXT, "
              "p REAL, t TEXT);"
              "INSERT INTO base VALUES (1, 'OK', 'fine', 2, 'b'), (2, 'BOOM', 'bad', 1, 'a');"
              "CREATE VIEW stocks AS SELECT id, symbol, CASE WHEN symbol = 'BOOM' THEN " +
              failingValue("name") + " ELSE name END AS name, p AS current_price, 0 AS change, 0 AS change_percent, "
          "'$1B' AS market_cap, 0 AS pe_ratio, 0 AS roe, 0 AS debt_ratio, t AS update_time FROM base;");
  // The service was stopped before the swap, so it opens the database with the view already in
  // place.
  ASSERT_TRUE(svc_.start()) << svc_.log();
  for (const char* target : {"/api/stocks", "/api/search?q=O"}) {
    SCOPED_TRACE(target);
    const HttpReply r = get(target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "malformed JSON\n");
  }
}

TEST_F(StocksFixture, SearchMatchesSymbolOrNameHighestPriceFirst) {
  // Prices rank the rows 1700, 200, 160, 150, 5, 1, an order that neither insertion nor update
  // time gives. Sorting them as text would put 5 first, so the comparison must be numeric.
  execSql(svc_.db(),
          stockRow("AAPL", "Apple Inc.", "150", "1.5", "t1") +
              stockRow("JPM", "JPMorgan Chase & Co.", "200", "-0.5", "t2") +
              stockRow("JNJ", "Johnson & Johnson", "160", "0.25", "t3") +
              stockRow("600519", "贵州茅台", "1700", "2", "t4") +
              stockRow("X_Y", "Under Score", "5", "0", "t5") +
              stockRow("", "No Symbol", "1", "0", "t6"));
  // Returns the hits' symbols in answer order, and an empty vector for a null body, so a search
  // without hits compares equal to V{}. The checks inside are expectations because a gtest ASSERT
  // cannot be used in a function that returns a value.
  auto symbols = [&](const std::string& target) {
    const HttpReply r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    std::vector<std::string> out;
    const auto v = parseJson(r.body);
    if (v.is_null()) return out;
    for (const auto& hit : v.as_array()) out.emplace_back(hit.at("symbol").as_string());
    return out;
  };
  using V = std::vector<std::string>;
  // The term acts as a LIKE pattern: _ and % match every row, and X_ needs an X with one more
  // character after it. The first usable q counts, so q=JNJ wins over a later q=AAPL, while the
  // undecodable %zz is passed over for JPM.
  const struct {
    const char* target;
    V symbols;
  } cases[] = {
      {"/api/search?q=aapl", V{"AAPL"}},
      {"/api/search?q=apple", V{"AAPL"}},
      {"/api/search?q=%26", V{"JPM", "JNJ"}},
      {"/api/search?q=J", V{"JPM", "JNJ"}},
      {"/api/search?q=%E8%8C%85%E5%8F%B0", V{"600519"}},  // 茅台
      {"/api/search?q=_", V{"600519", "JPM", "JNJ", "AAPL", "X_Y", ""}},  // name matches for ""
      {"/api/search?q=%25", V{"600519", "JPM", "JNJ", "AAPL", "X_Y", ""}},
      {"/api/search?q=X_", V{"X_Y"}},
      {"/api/search?q=Under+Score", V{"X_Y"}},
      {"/api/search?q=+", V{"JPM", "JNJ", "AAPL", "X_Y", ""}},  // a blank is searched for
      {"/api/search?x=1&q=JNJ&q=AAPL", V{"JNJ"}},
      {"/api/search?q=%zz&q=JPM", V{"JPM"}},
      {"/api/search?q=nothing-matches", V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(symbols(c.target), c.symbols);
  }
}

// Unlike the stock list, which starts with id, a hit's keys are sorted: change_percent comes
// before current_price because h sorts before u.
TEST_F(StocksFixture, SearchHitsHaveFourKeysInByteOrder) {
  execSql(svc_.db(), stockRow("JPM", "JPMorgan Chase & Co.", "200", "-0.5", "t"));
  EXPECT_EQ(get("/api/search?q=jpm").body,
            R"([{"change_percent":-0.5,"current_price":200,"name":"JPMorgan Chase \u0026 Co.","symbol":"JPM"}])"
            "\n");
  EXPECT_EQ(get("/api/search?q=none").body, "null\n");
}

TEST_F(StocksFixture, SearchWithoutATermIs400) {
  // Covers a missing q, an empty one, one dropped for its bad escape, and Q, since parameter names
  // are case-sensitive. A lone blank is not among them: it counts as a term.
  for (const char* target : {"/api/search", "/api/search?", "/api/search?q=", "/api/search?x=1",
                             "/api/search?q=%zz", "/api/search?Q=AAPL"}) {
    SCOPED_TRACE(target);
    const HttpReply r = get(target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "请输入搜索关键词\n");
  }
}

}  // namespace
