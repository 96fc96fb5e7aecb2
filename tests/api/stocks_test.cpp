// The stock list and the search called as plain functions on a scratch database: what they
// answer when the stocks table can't be queried as they ask.
#include "api/stocks.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/http/reply.h"
#include "tests/support/run_now.h"
#include "tests/support/scratch_db.h"
#include "tests/support/sql.h"

namespace {

Request getRequest(std::string_view path, std::string_view query) {
  Request req;
  req.method = "GET";
  req.path = path;
  req.query = query;
  return req;
}

using StocksHandlers = ScratchDb;

// A query that can't run is the engine's text as a 500, never an empty list; a table the
// list can't read whole rows from is only rows that don't convert.
TEST_F(StocksHandlers, AQueryThatCantRunIs500WithTheEnginesText) {
  const struct {
    const char* name;
    const char* table;  // the stocks table put in the schema's place; "" for none
    int listStatus;
    const char* listBody;
    const char* searchBody;  // always a 500
  } cases[] = {
      {"no stocks table", "", 500, "no such table: stocks\n", "no such table: stocks\n"},
      {"a stocks table without the searched columns",
       "CREATE TABLE stocks (id INTEGER PRIMARY KEY, symbol TEXT, current_price REAL, "
       "update_time TEXT);"
       "INSERT INTO stocks (symbol, current_price, update_time) VALUES ('AAPL', 1, 't');",
       200, "null\n", "no such column: name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(std::string("DROP TABLE IF EXISTS stocks;") + c.table);
    const Response list = runNow(handleGetStocks(getRequest("/api/stocks", "")));
    EXPECT_EQ(list.status, c.listStatus);
    EXPECT_EQ(list.contentType, c.listStatus == 200 ? kJsonType : kTextType);
    EXPECT_EQ(list.body, c.listBody);
    const Response search = runNow(handleSearch(getRequest("/api/search", "q=AAPL")));
    EXPECT_EQ(search.status, 500);
    EXPECT_EQ(search.contentType, kTextType);
    EXPECT_TRUE(search.noSniff);
    EXPECT_EQ(search.body, c.searchBody);
  }
}

}  // namespace
