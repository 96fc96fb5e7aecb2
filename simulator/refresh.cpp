#include "simulator/refresh.h"

#include "shell/reply.h"
#include "simulator/clock.h"
#include "simulator/history.h"
#include "simulator/quote.h"

std::optional<std::string> storeStockData(WriteSession& session, const Stock& stock) {
  Statement st = session.prepare(R"sql(
INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, pe_ratio, roe, debt_ratio, update_time)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(symbol) DO UPDATE SET
current_price = excluded.current_price,
change = excluded.change,
change_percent = excluded.change_percent,
market_cap = excluded.market_cap,
pe_ratio = excluded.pe_ratio,
roe = excluded.roe,
debt_ratio = excluded.debt_ratio,
update_time = excluded.update_time
)sql");
  if (!st) return st.error();
  st.bind(1, stock.Symbol);
  st.bind(2, stock.Name);
  st.bind(3, stock.CurrentPrice);
  st.bind(4, stock.Change);
  st.bind(5, stock.ChangePercent);
  st.bind(6, stock.MarketCap);
  st.bind(7, stock.PERatio);
  st.bind(8, stock.ROE);
  st.bind(9, stock.DebtRatio);
  st.bind(10, stock.UpdateTime);
  if (st.step() == Step::Error) return st.error();
  return std::nullopt;
}

Response handleRefresh(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) return errorReply(kEmptySymbolMessage, 400);
  // Each refresh stores its symbol 201 times (a quote, 100 candles, 100 indicator days):
  // with 8,000-byte symbols every refresh added 3.4 MB to the database.
  if (symbol.size() > kMaxRefreshSymbolBytes) return errorReply("股票代码过长", 400);

  const Stock stock = fetchQuote(symbol);
  std::optional<std::string> firstError;
  auto note = [&](std::optional<std::string> error) {
    if (error && !firstError) firstError = std::move(error);
  };
  {
    // One transaction: one disk sync per refresh instead of one per row, and readers see
    // the refresh whole or not at all.
    WriteSession session;
    // IMMEDIATE takes the write lock up front. Another process holding it past the busy
    // timeout then fails the refresh before anything is written, instead of failing the
    // first step and letting the later ones land once the lock goes: half a refresh.
    if (auto error = session.exec("BEGIN IMMEDIATE")) return errorReply(*error, 500);
    // Every step runs whatever the one before did. A failed insert undoes only itself,
    // so the rows before it are still committed. Should the engine end the transaction
    // on its own (I/O error, full disk), the later steps run in autocommit mode.
    note(storeStockData(session, stock));
    note(storeKLineData(session, stock));
    note(storeIndicatorData(session, stock));
    if (session.inTransaction()) {
      note(session.exec("COMMIT"));
      // A commit that failed (busy past the timeout, I/O) leaves the transaction open;
      // the next refresh must not inherit it.
      if (session.inTransaction()) (void)session.exec("ROLLBACK");
    }
  }
  if (firstError) return errorReply(*firstError, 500);

  const std::string updateTime = nowUpdateTimeText();
  JsonEntry entries[] = {
      {"message", std::string_view("数据刷新成功")},
      {"symbol", symbol},
      {"price", stock.CurrentPrice},
      {"update_time", std::string_view(updateTime)},
  };
  JsonWriter json;
  writeMap(json, entries);
  return jsonReply(std::move(json));
}
