/*
 * Checks the shell's route table by calling matchRoute directly with a path and a query, without
 * opening a connection. One test runs a list of requests and compares the chosen handler, the
 * captured symbol and the redirect location; the other walks the table itself and checks the flags
 * of its routes. Both get the table from routeTable().
 */
#include "shell/app/route_table.h"

#include <gtest/gtest.h>

#include "api/history.h"
#include "api/lookups.h"
#include "api/page.h"
#include "api/stocks.h"
#include "api/stream.h"
#include "shell/http/routing.h"
#include "simulator/refresh.h"

namespace {

TEST(RouteTable, MatchesExactThenLongestSubtreeAndRedirectsToCleanPaths) {
  const struct {
    const char* path;
    const char* query;
    Handler handler;  // null when a redirect is expected
    // What is left of the path after the matched subtree: "/api/stock/BRK/B" gives "BRK/B", and a
    // path that falls to "/" gives everything after its first slash.
    const char* symbol;
    const char* location;
  } cases[] = {
      {"/", "", handleIndex, "", ""},
      {"/api/stocks", "", handleGetStocks, "", ""},
      {"/api/stocks/", "", handleIndex, "api/stocks/", ""},
      {"/api/search", "q=a", handleSearch, "", ""},
      {"/api/search/", "", handleIndex, "api/search/", ""},
      {"/favicon.ico", "", handleIndex, "favicon.ico", ""},
      {"/nothing/here", "", handleIndex, "nothing/here", ""},
      {"/api/stock/AAPL", "", handleStockDetail, "AAPL", ""},
      {"/api/stock/", "", handleStockDetail, "", ""},
      {"/api/stock/BRK/B", "", handleStockDetail, "BRK/B", ""},
      {"/api/kline/AAPL", "", handleKLine, "AAPL", ""},
      {"/api/indicators/BRK/B", "", handleIndicators, "BRK/B", ""},
      {"/api/financials/AAPL", "", handleFinancials, "AAPL", ""},
      {"/api/refresh/AAPL", "", handleRefresh, "AAPL", ""},
      {"/api/refresh/ a b", "", handleRefresh, " a b", ""},
      {"/api/stream", "", handleStream, "", ""},
      {"/api/stream/", "", handleIndex, "api/stream/", ""},
      {"/api/stock", "", nullptr, "", "/api/stock/"},
      {"/api/stock", "x=1&y=%20", nullptr, "", "/api/stock/?x=1&y=%20"},
      {"/api/refresh", "", nullptr, "", "/api/refresh/"},
      {"/api/kline", "", nullptr, "", "/api/kline/"},
      {"/api//stocks", "", nullptr, "", "/api/stocks"},
      {"/api/./stocks", "q", nullptr, "", "/api/stocks?q"},
      {"/api/stock/A//B", "", nullptr, "", "/api/stock/A/B"},
      {"/api/stock/../stocks", "", nullptr, "", "/api/stocks"},
      {"/api//stock", "", nullptr, "", "/api/stock/"},
      {"/api/stock/a b?", "", nullptr, "", ""},  // already clean: no redirect
      {"/x/../测试 ?", "", nullptr, "", "/%E6%B5%8B%E8%AF%95%20%3F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RouteMatch m = matchRoute(routeTable(), c.path, c.query);
    // Compared for handler cases too, where it must be empty, so a match can't come with a
    // redirect.
    EXPECT_EQ(m.location, c.location);
    if (c.handler != nullptr) {
      ASSERT_NE(m.route, nullptr);
      EXPECT_EQ(m.route->handler, c.handler);
      EXPECT_EQ(m.symbol, c.symbol);
    } else if (*c.location != '\0') {
      // Skipped for "/api/stock/a b?", which expects neither handler nor location: there the empty
      // location is the whole check.
      EXPECT_EQ(m.route, nullptr);
    }
  }
}

TEST(RouteTable, OnlyTheStreamRouteOpensAStreamAndItWritesNothing) {
  for (const Route& r : routeTable()) {
    SCOPED_TRACE(std::string(r.pattern));
    // Equality checks both directions: the stream route must have the flag and any other route
    // must lack it.
    EXPECT_EQ(r.stream, r.pattern == "/api/stream");
    if (r.stream) {
      EXPECT_FALSE(r.writes);
    }
  }
}

}  // namespace
