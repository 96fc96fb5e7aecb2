#include "api/stocks.h"

#include "shell/reply.h"
#include "shell/target.h"
#include "api/record_json.h"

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
  Statement st = Statement::forReading("SELECT * FROM stocks ORDER BY update_time DESC");
  return listReply<Stock>(st, kStockFields, [](JsonWriter& json, const Stock& row) {
    writeRecord(json, row, kStockFields);
  });
}

Response handleSearch(const Request& req) {
  const std::optional<std::string> term = queryParam(req.query, "q");
  if (!term || term->empty()) return errorReply("请输入搜索关键词", 400);
  // % and _ in the term stay wildcards: users rely on LIKE's own matching.
  const std::string pattern = "%" + *term + "%";
  Statement st = Statement::forReading(
      "SELECT symbol, name, current_price, change_percent "
      "FROM stocks WHERE symbol LIKE ? OR name LIKE ? "
      "ORDER BY current_price DESC");
  if (st) {
    st.bind(1, pattern);
    st.bind(2, pattern);
  }
  return listReply<Stock>(st, kSearchColumns, [](JsonWriter& json, const Stock& row) {
    JsonEntry entries[] = {
        {"symbol", row.Symbol},
        {"name", row.Name},
        {"current_price", row.CurrentPrice},
        {"change_percent", row.ChangePercent},
    };
    writeMap(json, entries);
  });
}
