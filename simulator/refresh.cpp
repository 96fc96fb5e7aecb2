#include "simulator/refresh.h"

#include <algorithm>
#include <vector>

#include "shell/http/reply.h"
#include "shell/http/utf8.h"
#include "store/queries.h"
#include "simulator/clock.h"
#include "simulator/history.h"
#include "simulator/market_history.h"
#include "simulator/market_quote.h"
#include "simulator/quote.h"

namespace {

// Chosen once at start, before any thread serves; read without a lock afterwards.
std::optional<Market> gMarket;

// Past its deadline with nothing stored: 503, to be tried again (never by a proxy: the fleet's
// HAProxy retries no refresh). Stored or not, nobody can tell yet: 504, and no Retry-After.
std::optional<Response> failureReply(const StoreStatus& stored) {
  if (stored.ok()) return std::nullopt;
  if (stored.failure() == StoreFailure::TimedOut) return unavailableReply(stored.text());
  if (stored.failure() == StoreFailure::Unknown) return errorReply(stored.text(), 504);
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

// The symbol's newest stored days, oldest first, as the market's history compares them.
struct StoredDays {
  StoreStatus status;
  std::vector<KLineData> candles;
  std::vector<TechnicalIndicator> days;
};
StoreCall<StoredDays> newestStoredDays(std::string_view symbol) {
  StoredDays out;
  HistoryDates picks;
  picks.days = kComparedStoredDays;
  out.status = co_await listKLinesByDate(
      symbol, picks, [&](const KLineData& row) { out.candles.push_back(row); });
  if (!out.status.ok()) co_return out;
  out.status = co_await listIndicatorsByDate(
      symbol, picks, [&](const TechnicalIndicator& row) { out.days.push_back(row); });
  std::reverse(out.candles.begin(), out.candles.end());
  std::reverse(out.days.begin(), out.days.end());
  co_return out;
}

// Only the newest stored day and the days after it are written: the days before it are the
// market's already (a day over never changes), unless what is stored is another history
// (classic rows, another seed), which a year of the market's replaces whole.
Reply refreshMarket(std::string_view symbol, const Market& market) {
  const std::time_t now = nowSeconds();
  const TradingProgress progress = tradingProgress(market.hours, localMoment(market.zone, now));
  if (progress.index < 0) co_return errorReply("模拟行情始于 2000-01-03", 500);
  const StoredDays stored = co_await newestStoredDays(symbol);
  if (auto failed = failureReply(stored.status)) co_return std::move(*failed);

  // The days since the oldest compared first: most refreshes find the stored days the
  // market's and write one or two of them; the year is made only when they are not.
  MarketRefresh made = fetchMarketRefresh(
      market, symbol, now, marketDaysToMake(market.hours, progress.index, stored.candles));
  const std::string from =
      firstDateToWrite(market.hours, made.candles, made.indicators, stored.candles, stored.days);
  if (from.empty() && made.candles.size() < kMarketRefreshDays) {
    made = fetchMarketRefresh(market, symbol, now, kMarketRefreshDays);
  }
  // Each table's rows are in date order, one a date: the first to write is found by halving.
  const auto firstWritten = from.empty()
      ? made.candles.size() - std::min(made.candles.size(), kMarketRefreshDays)
      : static_cast<std::size_t>(
            std::lower_bound(made.candles.begin(), made.candles.end(), from,
                             [](const KLineData& k, const std::string& d) { return k.Date < d; }) -
            made.candles.begin());
  const auto written = static_cast<std::ptrdiff_t>(firstWritten);
  made.candles.erase(made.candles.begin(), made.candles.begin() + written);
  made.indicators.erase(made.indicators.begin(), made.indicators.begin() + written);

  const StoreStatus status = co_await storeMarketRefresh(made.quote, made.candles,
                                                         made.indicators, made.financials, from);
  if (auto failed = failureReply(status)) co_return std::move(*failed);
  co_return refreshedReply(symbol, made.quote.CurrentPrice);
}

}  // namespace

void useMarketSimulation(std::optional<Market> market) { gMarket = std::move(market); }

Reply handleRefresh(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) co_return errorReply(kEmptySymbolMessage, 400);
  // Each refresh stores its symbol 201 times (a quote, 100 candles, 100 indicator days):
  // with 8,000-byte symbols every refresh added 3.4 MB to the database.
  if (symbol.size() > kMaxRefreshSymbolBytes) co_return errorReply("股票代码过长", 400);
  // SQLite stored any bytes and PostgreSQL refused them: such a symbol printed as U+FFFD on
  // the page, several stored ones looked alike, and none could be looked up from what it showed.
  if (!validUtf8(symbol) || symbol.find('\0') != std::string_view::npos) {
    co_return errorReply("股票代码无效", 400);
  }
  if (gMarket) co_return co_await refreshMarket(symbol, *gMarket);

  // Everything is drawn before anything is stored, in the order quote, candles, indicators,
  // so the store can send the rows in one go.
  const Stock stock = fetchQuote(symbol);
  const std::vector<KLineData> candles = generateKLineData(stock);
  const std::vector<TechnicalIndicator> indicators = generateIndicatorData(stock);
  const StoreStatus stored = co_await storeRefresh(stock, candles, indicators);
  if (auto failed = failureReply(stored)) co_return std::move(*failed);
  co_return refreshedReply(symbol, stock.CurrentPrice);
}
