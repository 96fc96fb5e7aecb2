#include "store/queries.h"

#include "store/backend.h"

namespace {

// Chosen once at start, before any thread serves; read without a lock afterwards.
const StoreBackend* gStore = &kSqliteStore;

}  // namespace

// Keeps the address only, so the backend must outlive every query.
void useStore(const StoreBackend& backend) { gStore = &backend; }
const StoreBackend& currentStore() { return *gStore; }
bool storeBlocksThreads() { return gStore->blocksThreads; }

// onRow travels by reference into a lazily started awaitable. Awaiting in the same expression
// keeps a temporary callback alive to the end; storing the awaitable first would leave it
// dangling.
StoreCall<StoreStatus> listStocks(const OnRow<Stock>& onRow) {
  return gStore->listStocks(onRow);
}

StoreCall<StoreStatus> searchStocks(std::string_view term,
                                    const OnRow<Stock>& onRow) {
  return gStore->searchStocks(term, onRow);
}

StoreCall<StoreStatus> listKLines(std::string_view symbol,
                                  const OnRow<KLineData>& onRow) {
  return gStore->listKLines(symbol, onRow);
}

StoreCall<StoreStatus> listIndicators(std::string_view symbol,
                                      const OnRow<TechnicalIndicator>& onRow) {
  return gStore->listIndicators(symbol, onRow);
}

// picks is borrowed like onRow and must live until the await ends.
StoreCall<StoreStatus> listKLinesByDate(std::string_view symbol, const HistoryDates& picks,
                                        const OnRow<KLineData>& onRow) {
  return gStore->listKLinesByDate(symbol, picks, onRow);
}

StoreCall<StoreStatus> listIndicatorsByDate(std::string_view symbol, const HistoryDates& picks,
                                            const OnRow<TechnicalIndicator>& onRow) {
  return gStore->listIndicatorsByDate(symbol, picks, onRow);
}

StoreCall<Lookup<Stock>> findStock(std::string_view symbol) { return gStore->findStock(symbol); }

StoreCall<Lookup<Financials>> findFinancials(std::string_view symbol) {
  return gStore->findFinancials(symbol);
}

// The spans own nothing: quote and both arrays must stay unchanged in place until the refresh
// completes.
StoreCall<StoreStatus> storeRefresh(const Stock& quote,
                                    std::span<const KLineData> candles,
                                    std::span<const TechnicalIndicator> indicators) {
  return gStore->storeRefresh(quote, candles, indicators);
}

StoreCall<StoreStatus> storeMarketRefresh(const Stock& quote,
                                          std::span<const KLineData> candles,
                                          std::span<const TechnicalIndicator> indicators,
                                          const Financials& financials,
                                          std::string_view fromDate) {
  return gStore->storeMarketRefresh(quote, candles, indicators, financials, fromDate);
}

StoreCall<StoreStatus> pingStore(std::chrono::milliseconds limit) {
  return gStore->pingStore(limit);
}
