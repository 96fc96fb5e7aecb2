// The two stores behind the named queries of store/queries.h: each backend fills one table of
// its functions, and the process uses one of them, chosen at start.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "store/queries.h"
#include "store/records.h"

struct StoreBackend {
  const char* name;  // as the build information metric reports it
  bool blocksThreads;  // see storeBlocksThreads
  StoreCall<StoreStatus> (*listStocks)(const OnRow<Stock>& onRow);
  StoreCall<StoreStatus> (*searchStocks)(std::string_view term,
                                         const OnRow<Stock>& onRow);
  StoreCall<StoreStatus> (*listKLines)(std::string_view symbol,
                                       const OnRow<KLineData>& onRow);
  StoreCall<StoreStatus> (*listIndicators)(std::string_view symbol,
                                           const OnRow<TechnicalIndicator>& onRow);
  StoreCall<StoreStatus> (*listKLinesByDate)(std::string_view symbol, const HistoryDates& picks,
                                             const OnRow<KLineData>& onRow);
  StoreCall<StoreStatus> (*listIndicatorsByDate)(std::string_view symbol,
                                                 const HistoryDates& picks,
                                                 const OnRow<TechnicalIndicator>& onRow);
  StoreCall<Lookup<Stock>> (*findStock)(std::string_view symbol);
  StoreCall<Lookup<Financials>> (*findFinancials)(std::string_view symbol);
  StoreCall<StoreStatus> (*storeRefresh)(
      const Stock& quote, std::span<const KLineData> candles,
      std::span<const TechnicalIndicator> indicators);
  StoreCall<StoreStatus> (*storeMarketRefresh)(
      const Stock& quote, std::span<const KLineData> candles,
      std::span<const TechnicalIndicator> indicators, const Financials& financials,
      std::string_view fromDate);
  StoreCall<StoreStatus> (*pingStore)(std::chrono::milliseconds limit);
  // Starts the thread that notices other processes' changes (store/change_feed.h).
  void (*startChangeWatch)();
};

// The SQLite file of store/sqlite_db.h; the process's store until another is chosen.
extern const StoreBackend kSqliteStore;
// The PostgreSQL database of store/pg.h.
extern const StoreBackend kPostgresStore;

// Makes backend the store the named queries run on. Called at start, before serving.
void useStore(const StoreBackend& backend);
const StoreBackend& currentStore();
