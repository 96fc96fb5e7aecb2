/*
 * Answers the two history requests through one shared template. Each handler supplies a record
 * type, its field list and a pair of store queries. The template checks the symbol, then the
 * query's parameters, and only then picks the plain or the dated query, whose rows become JSON as
 * they are read. Either refusal answers 400 before the store is asked.
 */
#include "api/history.h"

#include <string_view>

#include "shell/http/reply.h"
#include "api/history_dates.h"
#include "api/record_json.h"

namespace {

template <class R>
using PlainHistory = StoreCall<StoreStatus> (*)(std::string_view, const OnRow<R>&);
template <class R>
using DatedHistory = StoreCall<StoreStatus> (*)(std::string_view, const HistoryDates&,
                                                const OnRow<R>&);

// The rows of one symbol's history as a list of whole records: the plain query's, or one per
// date when the request picks dates.
template <class R, const auto& fields>
Reply historyReply(const Request& req, PlainHistory<R> plain, DatedHistory<R> dated) {
  const std::string_view symbol = req.symbol;
  if (symbol.empty()) co_return errorReply(kEmptySymbolMessage, 400);
  const HistoryAsk ask = readHistoryAsk(req.query);
  if (!ask.refusal.empty()) co_return errorReply(ask.refusal, 400);
  co_return co_await listReply<R>(
      [&](const OnRow<R>& onRow) {
        // The call borrows symbol and ask.picks from this coroutine's frame, which outlives the
        // query because the frame waits in co_await until the list is answered.
        return ask.picks ? dated(symbol, *ask.picks, onRow) : plain(symbol, onRow);
      },
      [&](JsonWriter& json, const R& row) { writeRecord<fields>(json, row); });
}

}  // namespace

Reply handleKLine(const Request& req) {
  co_return co_await historyReply<KLineData, kKLineFields>(req, listKLines, listKLinesByDate);
}

Reply handleIndicators(const Request& req) {
  co_return co_await historyReply<TechnicalIndicator, kIndicatorFields>(req, listIndicators,
                                                                        listIndicatorsByDate);
}
