/*
 * Binds each path or subtree prefix to its handler, and marks the refresh route as writing so that
 * dispatch runs it on the writer thread.
 */
#include "shell/route_table.h"

#include "api/history.h"
#include "api/page.h"
#include "api/stock_detail.h"
#include "api/stocks.h"
#include "simulator/refresh.h"

std::span<const Route> routeTable() {
  // Static, because the returned span points into this array after the call ends.
  static constexpr Route kRoutes[] = {
      {"/", handleIndex},
      {"/api/stocks", handleGetStocks},
      {kStockPrefix, handleStockDetail},
      {kKLinePrefix, handleKLine},
      {kIndicatorsPrefix, handleIndicators},
      {kFinancialsPrefix, handleFinancials},
      {"/api/search", handleSearch},
      {kRefreshPrefix, handleRefresh, /*writes=*/true},
  };
  return kRoutes;
}
