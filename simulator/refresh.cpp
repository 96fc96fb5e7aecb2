#include "simulator/refresh.h"

#include <vector>

#include "shell/http/reply.h"
#include "store/queries.h"
#include "simulator/clock.h"
#include "simulator/history.h"
#include "simulator/market_quote.h"
#include "simulator/quote.h"

namespace {

// Chosen once at start, before any thread serves; read without a lock afterwards.
std::optional<std::uint64_t> gMarketSeed;

// Past its deadline the refresh may yet have been stored: 503, and no second try by a proxy
// (the fleet's HAProxy retries no refresh).
std::optional<Response> failureReply(const StoreStatus& stored) {
  if (stored.ok()) return std::nullopt;
  if (stored.failure() == StoreFailure::TimedOut) return unavailableReply(stored.text());
  return errorReply(stored.text(), 500);
}

Response refreshedReply(std::string_view symbol, double price) {
  const std::string updateTime = nowUpdateTimeText();
  JsonEntry entries[] = {
      {"message", std::string_view("数据刷新成功")},
      {"symbol", symbol},
      {"price", price},
      {"update_time", std::string_view(updateTime)},
  };
  JsonWriter json;
  writeMap(json, entries);
  return jsonReply(std::move(json));
}

// The market's rows, made before anything is stored. Every day is made anew and stored in
// place of the symbol's history: a day before today comes out as it did before.
Reply refreshMarket(std::string_view symbol, std::uint64_t seed) {
  const MarketRefresh market = fetchMarketRefresh(seed, symbol, nowSeconds());
  if (market.candles.empty()) co_return errorReply("模拟行情始于 2000-01-03", 500);
  const StoreStatus stored = co_await storeMarketRefresh(market.quote, market.candles,
                                                         market.indicators, market.financials);
  if (auto failed = failureReply(stored)) co_return std::move(*failed);
  co_return refreshedReply(symbol, market.quote.CurrentPrice);
}

}  // namespace

void useMarketSimulation(std::optional<std::uint64_t> seed) { gMarketSeed = seed; }

Reply handleRefresh(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) co_return errorReply(kEmptySymbolMessage, 400);
  // Each refresh stores its symbol 201 times (a quote, 100 candles, 100 indicator days):
  // with 8,000-byte symbols every refresh added 3.4 MB to the database.
  if (symbol.size() > kMaxRefreshSymbolBytes) co_return errorReply("股票代码过长", 400);
  if (gMarketSeed) co_return co_await refreshMarket(symbol, *gMarketSeed);

  // Everything is drawn before anything is stored, in the order quote, candles, indicators,
  // so the store can send the rows in one go.
  const Stock stock = fetchQuote(symbol);
  const std::vector<KLineData> candles = generateKLineData(stock);
  const std::vector<TechnicalIndicator> indicators = generateIndicatorData(stock);
  const StoreStatus stored = co_await storeRefresh(stock, candles, indicators);
  if (auto failed = failureReply(stored)) co_return std::move(*failed);
  co_return refreshedReply(symbol, stock.CurrentPrice);
}
