// One stock's detail and its company's financials, over real sockets: after a refresh and on
// rows written from outside.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/json.h"
#include "tests/support/served_fixture.h"
#include "tests/support/sql.h"

namespace {

// Exercises the stock detail and financials lookups of a running service, filling its database
// either through a refresh or by SQL written straight into it. Each test then checks the HTTP
// reply, often as exact bytes, so that field order, number format and the final newline are
// covered too. Error replies all go through expectError.
class DetailFixture : public ServedFixture {
 protected:
  // Compares the whole body, so an engine message added to the expected text fails the check.
  void expectError(const HttpReply& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, message + "\n");
  }
};

TEST_F(DetailFixture, DetailAfterARefreshIsTheStoredRowAndTheLookupIsCaseSensitive) {
  // A second symbol first, so AAPL's id is not simply 1.
  ASSERT_NO_FATAL_FAILURE(refreshOrFail("MSFT"));
  ASSERT_NO_FATAL_FAILURE(refreshOrFail("AAPL"));
  const HttpReply r = get("/api/stock/AAPL");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const auto stock = parseJson(r.body);
  // The keys are compared as an ordered list, so a reordered reply fails even with the same
  // fields.
  EXPECT_EQ(keysOf(stock),
            (std::vector<std::string>{"id", "symbol", "name", "current_price", "change",
                                      "change_percent", "market_cap", "pe_ratio", "roe",
                                      "debt_ratio", "update_time"}));
  const auto stored = querySql(svc_.db(),
                               "SELECT id, symbol, name, market_cap, update_time, current_price "
                               "FROM stocks WHERE symbol = 'AAPL'");
  // Stops here unless there is exactly one row, because the lines below index stored[0]. Those
  // indexes follow this SELECT and not the table: 2 is the name, 5 the price.
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stock.is_object());
  EXPECT_EQ(stock.at("id").as_int64(), std::stoll(stored[0][0]));
  EXPECT_EQ(stock.at("symbol"), "AAPL");
  EXPECT_EQ(stock.at("name"), stored[0][2].c_str());
  EXPECT_EQ(stock.at("market_cap"), stored[0][3].c_str());
  EXPECT_EQ(stock.at("update_time"), stored[0][4].c_str());
  // The stored price comes back as text and is parsed again, hence a tolerance instead of
  // equality.
  EXPECT_NEAR(stock.at("current_price").to_number<double>(), std::stod(stored[0][5]), 1e-9);

  expectError(get("/api/stock/aapl"), 404, "股票不存在");
}

TEST_F(DetailFixture, DetailIsOneObjectWithEveryColumn) {
  execSql(svc_.db(), stockRow("JPM", "JPMorgan Chase & Co.", "102", "0.5", "2026-12-20 10:00:00"));
  const HttpReply r = get("/api/stock/JPM");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"id":1,"symbol":"JPM","name":"JPMorgan Chase \u0026 Co.","current_price":102,)"
            R"("change":-1.25,"change_percent":0.5,"market_cap":"$417B","pe_ratio":20,"roe":15,)"
            R"("debt_ratio":40,"update_time":"2026-12-20 10:00:00"})"
            "\n");
}

TEST_F(DetailFixture, BothLookupsCompareTheWholeSymbolExactly) {
  // Each financials row carries a revenue that names its symbol.
  execSql(svc_.db(),
          stockRow("AAPL", "Apple Inc.", "1", "0", "t") + stockRow("A/B", "Slash", "2", "0", "t") +
              stockRow("BRK/B", "Berkshire", "3", "0", "t") +
              "INSERT INTO financials (symbol, revenue, profit, roe, debt_to_equity, update_time) "
              "VALUES ('AAPL', 1, 0, 0, 0, 't'), ('A/B', 2, 0, 0, 0, 't'), "
              "('BRK/B', 3, 0, 0, 0, 't');");
  // The financials reply leaves its symbol empty, so revenue is what tells the rows apart: 3 can
  // only be BRK/B. That symbol is asked for with both an encoded and a plain slash and must be
  // found either way. Under LIKE, AAP_ would match AAPL and a decoded %25 would match everything;
  // here both must find nothing.
  const struct {
    const char* symbolPath;
    const char* symbol;  // "" for none
    int revenue;
  } cases[] = {
      {"AAPL", "AAPL", 1},
      {"A/B", "A/B", 2},
      {"BRK%2FB", "BRK/B", 3},
      {"BRK/B", "BRK/B", 3},
      {"aapl", "", 0},
      {"A", "", 0},
      {"AAPL%20", "", 0},  // never trimmed
      {"%25", "", 0},      // = is no LIKE
      {"AAP_", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbolPath);
    const HttpReply detail = get(std::string("/api/stock/") + c.symbolPath);
    const HttpReply figures = get(std::string("/api/financials/") + c.symbolPath);
    // An empty symbol marks a path that must match no row in either table.
    if (*c.symbol == '\0') {
      expectError(detail, 404, "股票不存在");
      expectError(figures, 404, "财务数据不存在");
      continue;
    }
    EXPECT_EQ(detail.status, 200);
    EXPECT_EQ(parseJson(detail.body).at("symbol"), c.symbol);
    EXPECT_EQ(figures.status, 200);
    EXPECT_EQ(parseJson(figures.body).at("revenue").to_number<double>(), c.revenue);
  }
}

TEST_F(DetailFixture, EmptySymbolIs400OnEveryLookupBeforeTheDatabaseIsAsked) {
  // Without the tables a query would answer 404 or 500, so a 400 shows none was run.
  execSql(svc_.db(),
          "DROP TABLE stocks; DROP TABLE klines; DROP TABLE indicators; DROP TABLE financials;");
  // A trailing slash with nothing after it is what makes the symbol empty.
  for (const char* target : {"/api/stock/", "/api/financials/", "/api/kline/", "/api/indicators/"}) {
    SCOPED_TRACE(target);
    expectError(get(target), 400, "股票代码不能为空");
  }
}

TEST_F(DetailFixture, FinancialsAreMissingUntilARowIsPutInFromOutside) {
  ASSERT_NO_FATAL_FAILURE(refreshOrFail("AAPL"));
  // A refresh writes no financials, so a symbol that has a stocks row gets the same 404 as one
  // never stored.
  EXPECT_EQ(countRows(svc_.db(), "financials"), 0);
  expectError(get("/api/financials/AAPL"), 404, "财务数据不存在");
  expectError(get("/api/financials/NEVER"), 404, "财务数据不存在");
}

TEST_F(DetailFixture, FinancialsAnswerTheFourFiguresAndZeroIdSymbolAndTime) {
  // The stored id 7, symbol and time must not show up in the reply: the lookup selects only the
  // four figures, and the other fields keep their empty defaults. The INSERT names no columns, so
  // its values follow the table's column order.
  execSql(svc_.db(),
          "INSERT INTO financials VALUES (7, 'AAPL', 1.5e9, 2.5e8, 0.25, 1.8, '2026-12-20 10:00:00');");
  const HttpReply r = get("/api/financials/AAPL");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"id":0,"symbol":"","revenue":1500000000,"profit":250000000,"roe":0.25,)"
            R"("debt_to_equity":1.8,"update_time":""})"
            "\n");
}

TEST_F(DetailFixture, RowsThatDontConvertAre404AndDecimalTextsRead) {
  // SQLite's REAL affinity turns '12.5' into the number 12.5 when it is stored but keeps 'n/a' as
  // text. The first therefore reads normally, while the second fails conversion, and a row that
  // fails is answered as if it did not exist. The same goes for NULL in a selected column.
  if (usingPostgres()) GTEST_SKIP() << "text in a REAL column is SQLite's type affinity";
  execSql(svc_.db(),
          stockRow("NULLNAME", "x", "1", "0", "t") +
              "UPDATE stocks SET name = NULL WHERE symbol = 'NULLNAME';" +
              stockRow("TEXTPRICE", "x", "'n/a'", "0", "t") +
              stockRow("DECIMAL", "x", "'12.5'", "0", "t") +
              "INSERT INTO financials (symbol, revenue, profit, roe, debt_to_equity, update_time) "
              "VALUES ('NA', 'n/a', 1, 1, 1, 't'), ('NULLPROFIT', 1, NULL, 1, 1, 't'), "
              "('DECIMAL', '1.5e9', 1, 1, '-2', NULL);");
  const struct {
    const char* target;
    const char* notFound;  // the 404 message, or nullptr when the row reads
    const char* field;
    double value;
  } cases[] = {
      {"/api/stock/NULLNAME", "股票不存在", "", 0},
      {"/api/stock/TEXTPRICE", "股票不存在", "", 0},
      {"/api/stock/DECIMAL", nullptr, "current_price", 12.5},
      {"/api/financials/NA", "财务数据不存在", "", 0},
      {"/api/financials/NULLPROFIT", "财务数据不存在", "", 0},
      // The NULL update_time isn't selected, so it can't break the row.
      {"/api/financials/DECIMAL", nullptr, "revenue", 1.5e9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply r = get(c.target);
    if (c.notFound != nullptr) {
      expectError(r, 404, c.notFound);
      continue;
    }
    EXPECT_EQ(r.status, 200);
    // Exact comparison works because 12.5 and 1.5e9 both have exact binary forms.
    EXPECT_EQ(parseJson(r.body).at(c.field).to_number<double>(), c.value);
  }
}

// A row that doesn't convert is not found. A query that fails is the store's failure on
// SQLite, where it means a broken file (before, 404 as if the row were missing, while the
// lists answered 500); PostgreSQL still answers it 404 without the engine's text.
TEST_F(DetailFixture, ARowThatDoesntConvertIs404AndAFailedQueryIsTheStoresFailure) {
  execSql(svc_.db(),
          "DROP TABLE financials;"
          "DROP TABLE stocks; CREATE TABLE stocks (id INTEGER PRIMARY KEY, symbol TEXT);"
          "INSERT INTO stocks (id, symbol) VALUES (1, 'AAPL');");
  expectError(get("/api/stock/AAPL"), 404, "股票不存在");
  const bool pg = usingPostgres();
  if (pg) {
    expectError(get("/api/financials/AAPL"), 404, "财务数据不存在");
  } else {
    expectError(get("/api/financials/AAPL"), 500, "no such table: financials");
  }
  execSql(svc_.db(), "DROP TABLE stocks;");
  if (pg) {
    expectError(get("/api/stock/AAPL"), 404, "股票不存在");
  } else {
    expectError(get("/api/stock/AAPL"), 500, "no such table: stocks");
  }
}

}  // namespace
