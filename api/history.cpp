#include "api/history.h"

#include <span>
#include <string_view>

#include "shell/reply.h"
#include "api/record_json.h"

namespace {

// date, open, high, low, close, volume: everything but the symbol.
constexpr auto kKLineColumns = std::span(kKLineFields).subspan(1);
// date, rsi, macd, macd_signal, ma5, ma10, ma20: id, symbol and update_time stay unread.
constexpr auto kIndicatorColumns = std::span(kIndicatorFields).subspan(2, 7);

// Binds the symbol and answers every row that converts as a list of whole records.
template <class R>
Response historyReply(Statement& st, std::string_view symbol, std::span<const Field<R>> columns,
                      std::span<const Field<R>> fields) {
  if (st) st.bind(1, symbol);
  return listReply<R>(st, columns, [fields](JsonWriter& json, const R& row) {
    writeRecord(json, row, fields);
  });
}

}  // namespace

Response handleKLine(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) return errorReply(kEmptySymbolMessage, 400);
  // The limit counts rows before any is skipped, so a broken row shortens the answer.
  Statement st = Statement::forReading(
      "SELECT date, open, high, low, close, volume FROM klines "
      "WHERE symbol = ? ORDER BY date DESC LIMIT 100");
  return historyReply<KLineData>(st, symbol, kKLineColumns, kKLineFields);
}

Response handleIndicators(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) return errorReply(kEmptySymbolMessage, 400);
  Statement st = Statement::forReading(
      "SELECT date, rsi, macd, macd_signal, ma5, ma10, ma20 "
      "FROM indicators WHERE symbol = ? ORDER BY date DESC LIMIT 100");
  return historyReply<TechnicalIndicator>(st, symbol, kIndicatorColumns, kIndicatorFields);
}
