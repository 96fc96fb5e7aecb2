#include "shell/app/route_table.h"

#include "api/history.h"
#include "api/page.h"
#include "api/lookups.h"
#include "api/stocks.h"
#include "api/stream.h"
#include "simulator/refresh.h"

// The handlers of the subtree routes are handed what follows their pattern as the request's
// symbol, so a pattern is written here only.
std::span<const Route> routeTable() {
  static constexpr Route kRoutes[] = {
      {"/", handleIndex},
      {"/api/stocks", handleGetStocks},
      {"/api/stock/", handleStockDetail},
      {"/api/kline/", handleKLine},
      {"/api/indicators/", handleIndicators},
      {"/api/financials/", handleFinancials},
      {"/api/search", handleSearch},
      {"/api/refresh/", handleRefresh, /*writes=*/true},
      {"/api/stream", handleStream, /*writes=*/false, /*stream=*/true},
  };
  return kRoutes;
}
