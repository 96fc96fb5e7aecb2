#include "api/lookups.h"

#include <string_view>

#include "shell/reply.h"
#include "api/record_json.h"

Response handleStockDetail(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) return errorReply(kEmptySymbolMessage, 400);
  // No row, a failed query and a broken row answer alike: the engine's text isn't shown.
  const std::optional<Stock> stock = findStock(symbol);
  if (!stock) return errorReply("股票不存在", 404);
  JsonWriter json;
  writeRecord(json, *stock, kStockFields);
  return jsonReply(std::move(json));
}

Response handleFinancials(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) return errorReply(kEmptySymbolMessage, 400);
  const std::optional<Financials> figures = findFinancials(symbol);
  if (!figures) return errorReply("财务数据不存在", 404);
  JsonWriter json;
  writeRecord(json, *figures, kFinancialsFields);
  return jsonReply(std::move(json));
}
