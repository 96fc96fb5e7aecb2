#include "store/queries.h"

#include "store/backend.h"

namespace {

// Chosen once at start, before any thread serves; read without a lock afterwards.
const StoreBackend* gStore = &kSqliteStore;

}  // namespace

void useStore(const StoreBackend& backend) { gStore = &backend; }
const StoreBackend& currentStore() { return *gStore; }

std::optional<std::string> listStocks(const OnRow<Stock>& onRow) { return gStore->listStocks(onRow); }

std::optional<std::string> searchStocks(std::string_view term, const OnRow<Stock>& onRow) {
  return gStore->searchStocks(term, onRow);
}

std::optional<std::string> listKLines(std::string_view symbol, const OnRow<KLineData>& onRow) {
  return gStore->listKLines(symbol, onRow);
}

std::optional<std::string> listIndicators(std::string_view symbol,
                                          const OnRow<TechnicalIndicator>& onRow) {
  return gStore->listIndicators(symbol, onRow);
}

std::optional<Stock> findStock(std::string_view symbol) { return gStore->findStock(symbol); }

std::optional<Financials> findFinancials(std::string_view symbol) {
  return gStore->findFinancials(symbol);
}

std::optional<std::string> storeRefresh(const Stock& quote, std::span<const KLineData> candles,
                                        std::span<const TechnicalIndicator> indicators) {
  return gStore->storeRefresh(quote, candles, indicators);
}

std::optional<std::string> pingStore() { return gStore->pingStore(); }
