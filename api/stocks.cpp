#include "api/stocks.h"

#include "shell/reply.h"
#include "shell/target.h"
#include "store/record_json.h"
#include "store/row.h"

namespace {

// The search reads four columns into a Stock, in the order it selects them.
constexpr Field<Stock> kSearchColumns[] = {
    {"symbol", &Stock::Symbol},
    {"name", &Stock::Name},
    {"current_price", &Stock::CurrentPrice},
    {"change_percent", &Stock::ChangePercent},
};

}  // namespace

Response handleGetStocks(const Request&) {
  Statement st = Statement::read("SELECT * FROM stocks ORDER BY update_time DESC");
  if (!st) return errorReply(st.error(), 500);
  JsonWriter json;
  const auto list = json.beginList();
  Stock row;
  const std::span<const Field<Stock>> fields(kStockFields);
  if (auto error = forEachRow(st, fields, row, [&] { writeRecord(json, row, fields); })) {
    return errorReply(*error, 500);
  }
  json.endList(list);
  return jsonReply(std::move(json));
}

Response handleSearch(const Request& req) {
  const std::optional<std::string> term = queryParam(req.query, "q");
  if (!term || term->empty()) return errorReply("请输入搜索关键词", 400);
  // % and _ in the term stay wildcards: users rely on LIKE's own matching.
  const std::string pattern = "%" + *term + "%";
  Statement st = Statement::read(
      "SELECT symbol, name, current_price, change_percent "
      "FROM stocks WHERE symbol LIKE ? OR name LIKE ? "
      "ORDER BY current_price DESC");
  if (!st) return errorReply(st.error(), 500);
  st.bind(1, pattern);
  st.bind(2, pattern);
  JsonWriter json;
  const auto list = json.beginList();
  Stock row;
  auto writeHit = [&] {
    JsonEntry entries[] = {
        {"symbol", row.Symbol},
        {"name", row.Name},
        {"current_price", row.CurrentPrice},
        {"change_percent", row.ChangePercent},
    };
    writeMap(json, entries);
  };
  if (auto error = forEachRow(st, std::span<const Field<Stock>>(kSearchColumns), row, writeHit)) {
    return errorReply(*error, 500);
  }
  json.endList(list);
  return jsonReply(std::move(json));
}
