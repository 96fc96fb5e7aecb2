#include "api/lookups.h"

#include <span>
#include <string_view>

#include "shell/reply.h"
#include "api/record_json.h"

namespace {

// revenue, profit, roe, debt_to_equity: the columns the financials lookup selects.
constexpr auto kFinancialsFigures = std::span(kFinancialsFields).subspan(2, 4);

// Binds the symbol and reads the first row; false when the query couldn't be prepared, found
// nothing, failed or gave a row that doesn't convert. The statement is reset as soon as the
// row is read, so the read transaction doesn't outlive the lookup.
template <class R>
bool readOne(Statement& st, std::string_view symbol, std::span<const Field<R>> columns, R& row) {
  if (!st) return false;
  st.bind(1, symbol);
  const bool found = st.step() == Step::Row && readRow(st, columns, row);
  st.reset();
  return found;
}

}  // namespace

Response handleStockDetail(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) return errorReply(kEmptySymbolMessage, 400);
  Statement st = Statement::forReading("SELECT * FROM stocks WHERE symbol = ?");
  Stock stock;
  // No row, a failed query and a broken row answer alike: the engine's text isn't shown.
  if (!readOne<Stock>(st, symbol, kStockFields, stock)) return errorReply("股票不存在", 404);
  JsonWriter json;
  writeRecord(json, stock, kStockFields);
  return jsonReply(std::move(json));
}

Response handleFinancials(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) return errorReply(kEmptySymbolMessage, 400);
  Statement st = Statement::forReading(
      "SELECT revenue, profit, roe, debt_to_equity "
      "FROM financials WHERE symbol = ?");
  Financials figures;
  if (!readOne<Financials>(st, symbol, kFinancialsFigures, figures)) {
    return errorReply("财务数据不存在", 404);
  }
  JsonWriter json;
  writeRecord(json, figures, kFinancialsFields);
  return jsonReply(std::move(json));
}
