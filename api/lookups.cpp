#include "api/lookups.h"

#include <string_view>

#include "shell/http/reply.h"
#include "api/record_json.h"

Reply handleStockDetail(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) co_return errorReply(kEmptySymbolMessage, 400);
  // No row, a failed query and a broken row answer alike: the engine's text isn't shown.
  // Only a database out of reach answers otherwise.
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
