/*
 * Answers the whole stock list and the search, each by giving listReply a query and a row writer.
 * The list writes a row's full field list, the search a shorter object of four fields.
 */
#include "api/stocks.h"

#include "shell/http/reply.h"
#include "shell/http/target.h"
#include "api/record_json.h"

Reply handleGetStocks(const Request&) {
  co_return co_await listReply<Stock>([](const OnRow<Stock>& onRow) { return listStocks(onRow); },
                                      [](JsonWriter& json, const Stock& row) {
                                        writeRecord<kStockFields>(json, row);
                                      });
}

Reply handleSearch(const Request& req) {
  // Kept in this frame because the query lambda holds it by reference across the co_await.
  const std::optional<std::string> term = queryParam(req.query, "q");
  if (!term || term->empty()) co_return errorReply("请输入搜索关键词", 400);
  co_return co_await listReply<Stock>(
      [&](const OnRow<Stock>& onRow) { return searchStocks(*term, onRow); },
      [](JsonWriter& json, const Stock& row) {
        JsonEntry entries[] = {
            {"symbol", row.Symbol},
            {"name", row.Name},
            {"current_price", row.CurrentPrice},
            {"change_percent", row.ChangePercent},
        };
        writeMap(json, entries);
      });
}
