#include "simulator/refresh.h"

#include <vector>

#include "api/record_json.h"
#include "shell/http/reply.h"
#include "shell/http/stream_hub.h"
#include "store/queries.h"
#include "simulator/clock.h"
#include "simulator/history.h"
#include "simulator/quote.h"

namespace {

// Tells the open streams what the refresh stored: the stocks row read back, as /api/stocks
// writes it (the id and the name are the row's, not the quote's). Read back unseen, the
// streams are told to resync instead: they would miss the change otherwise.
boost::asio::awaitable<void> publishStored(std::string_view symbol) {
  const Lookup<Stock> stored = co_await findStock(symbol);
  if (!stored.row) {
    publishEvent("resync", "{}");
    co_return;
  }
  JsonWriter json;
  writeRecord(json, *stored.row, kStockFields);
  publishEvent("stock", json.text());
}

}  // namespace

Reply handleRefresh(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) co_return errorReply(kEmptySymbolMessage, 400);
  // Each refresh stores its symbol 201 times (a quote, 100 candles, 100 indicator days):
  // with 8,000-byte symbols every refresh added 3.4 MB to the database.
  if (symbol.size() > kMaxRefreshSymbolBytes) co_return errorReply("股票代码过长", 400);

  // Everything is drawn before anything is stored, in the order quote, candles, indicators,
  // so the store can send the rows in one go.
  const Stock stock = fetchQuote(symbol);
  const std::vector<KLineData> candles = generateKLineData(stock);
  const std::vector<TechnicalIndicator> indicators = generateIndicatorData(stock);
  const StoreStatus stored = co_await storeRefresh(stock, candles, indicators);
  if (!stored.ok()) {
    // Past its deadline the refresh may yet have been stored: 503, and no second try by a
    // proxy (the fleet's HAProxy retries no refresh).
    if (stored.failure() == StoreFailure::TimedOut) co_return unavailableReply(stored.text());
    co_return errorReply(stored.text(), 500);
  }
  co_await publishStored(symbol);

  const std::string updateTime = nowUpdateTimeText();
  JsonEntry entries[] = {
      {"message", std::string_view("数据刷新成功")},
      {"symbol", symbol},
      {"price", stock.CurrentPrice},
      {"update_time", std::string_view(updateTime)},
  };
  JsonWriter json;
  writeMap(json, entries);
  co_return jsonReply(std::move(json));
}
