#include "api/lookups.h"

#include <string_view>

#include "shell/http/reply.h"
#include "api/record_json.h"

Reply handleStockDetail(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) co_return errorReply(kEmptySymbolMessage, 400);
  // No row and a row that doesn't convert answer alike; a database out of reach answers 503,
  // a broken one 500 with the engine's text (lookupMissReply).
  const Lookup<Stock> stock = co_await findStock(symbol);
  if (!stock.row) co_return lookupMissReply(stock, "股票不存在");
  JsonWriter json;
  writeRecord<kStockFields>(json, *stock.row);
  co_return jsonReply(std::move(json));
}

Reply handleFinancials(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) co_return errorReply(kEmptySymbolMessage, 400);
  const Lookup<Financials> figures = co_await findFinancials(symbol);
  if (!figures.row) co_return lookupMissReply(figures, "财务数据不存在");
  JsonWriter json;
  writeRecord<kFinancialsFields>(json, *figures.row);
  co_return jsonReply(std::move(json));
}
