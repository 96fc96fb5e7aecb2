#include "api/history.h"

#include <string_view>

#include "shell/http/reply.h"
#include "api/record_json.h"

namespace {

// The rows of one symbol's history as a list of whole records.
template <class R, std::size_t N>
Reply historyReply(std::string_view symbol,
                   StoreCall<StoreStatus> (*query)(std::string_view, const OnRow<R>&),
                   const Field<R> (&fields)[N]) {
  co_return co_await listReply<R>(
      [&](const OnRow<R>& onRow) { return query(symbol, onRow); },
      [&](JsonWriter& json, const R& row) { writeRecord(json, row, fields); });
}

}  // namespace

Reply handleKLine(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) co_return errorReply(kEmptySymbolMessage, 400);
  co_return co_await historyReply<KLineData>(symbol, listKLines, kKLineFields);
}

Reply handleIndicators(const Request& req) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) co_return errorReply(kEmptySymbolMessage, 400);
  co_return co_await historyReply<TechnicalIndicator>(symbol, listIndicators, kIndicatorFields);
}
