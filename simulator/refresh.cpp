#include "simulator/refresh.h"

#include <vector>

#include "shell/http/reply.h"
#include "store/queries.h"
#include "simulator/clock.h"
#include "simulator/history.h"
#include "simulator/quote.h"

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
