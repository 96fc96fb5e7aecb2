#include "api/history.h"

#include <string_view>

#include "shell/reply.h"
#include "api/record_json.h"

namespace {

// The rows of one symbol's history as a list of whole records.
template <class R, std::size_t N>
Response historyReply(std::string_view symbol,
                      std::optional<std::string> (*query)(std::string_view, const OnRow<R>&),
                      const Field<R> (&fields)[N]) {
  return listReply<R>([&](const OnRow<R>& onRow) { return query(symbol, onRow); },
                      [&](JsonWriter& json, const R& row) { writeRecord(json, row, fields); });
}

}  // namespace

Response handleKLine(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) return errorReply(kEmptySymbolMessage, 400);
  return historyReply<KLineData>(symbol, listKLines, kKLineFields);
}

Response handleIndicators(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) return errorReply(kEmptySymbolMessage, 400);
  return historyReply<TechnicalIndicator>(symbol, listIndicators, kIndicatorFields);
}
