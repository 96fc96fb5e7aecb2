#include "store/pg_refresh.h"

#include <variant>

#include "store/query_columns.h"

namespace {

// The id is not bound, so $1 is the symbol and $10 the update time. $2, the name, appears only in
// the insert, which leaves an existing row's name alone.
const std::string kStoreStockText = R"sql(
WITH updated AS (
  UPDATE stocks SET current_price = $3::float8, change = $4::float8, change_percent = $5::float8,
    market_cap = $6::text, pe_ratio = $7::float8, roe = $8::float8, debt_ratio = $9::float8,
    update_time = $10::text
  WHERE symbol = $1::text RETURNING 1)
INSERT INTO stocks (symbol, name, current_price, change, change_percent, market_cap, pe_ratio, roe, debt_ratio, update_time)
SELECT $1::text, $2::text, $3::float8, $4::float8, $5::float8, $6::text, $7::float8, $8::float8, $9::float8, $10::text
WHERE NOT EXISTS (SELECT 1 FROM updated)
ON CONFLICT (symbol) DO UPDATE SET
)sql" + excludedAssignments(kStockUpsertReplacedFields);

const std::string kStoreFinancialsText = R"sql(
INSERT INTO financials (symbol, revenue, profit, roe, debt_to_equity, update_time)
VALUES ($1::text, $2::float8, $3::float8, $4::float8, $5::float8, $6::text)
ON CONFLICT (symbol) DO UPDATE SET
)sql" + excludedAssignments(kFinancialsReplacedFields);

// Overload resolution on the member's type picks the binding, one overload for each alternative of
// Field::member.
void add(PgParams& p, std::int64_t value) { p.integer(value); }
void add(PgParams& p, double value) { p.real(value); }
void add(PgParams& p, const std::string& value) { p.text(value); }

// One array a column, as the insert's unnest takes them.
template <class R>
PgParams arrayParams(std::span<const R> rows, std::span<const Field<R>> fields) {
  PgParams p;
  for (const Field<R>& f : fields) {
    std::visit([&](auto member) { p.array(rows, member); }, f.member);
  }
  return p;
}

// One value a field, in the fields' order.
template <class R>
PgParams rowParams(const R& row, std::span<const Field<R>> fields) {
  PgParams p;
  for (const Field<R>& f : fields) {
    std::visit([&](auto member) { add(p, row.*member); }, f.member);
  }
  return p;
}

const std::string kNotifyChangeText =
    std::string("SELECT pg_notify('") + kPgChangeChannel + "', $1::text)";

}  // namespace

const PgQuery kPgStoreStock = {"store_stock", kStoreStockText.c_str()};
const PgQuery kPgNotifyChange = {"notify_change", kNotifyChangeText.c_str()};
const PgQuery kPgStoreFinancials = {"store_financials", kStoreFinancialsText.c_str()};

PgParams pgStockParams(const Stock& stock) { return rowParams(stock, kStockInsertFields); }

PgParams pgFinancialsParams(const Financials& financials) {
  return rowParams(financials, kFinancialsInsertFields);
}

PgParams pgNotifyParams(const Stock& stock) { return pgSymbolParams(stock); }

PgParams pgSymbolParams(const Stock& stock) {
  PgParams p;
  p.text(stock.Symbol);
  return p;
}

PgParams pgCandleParams(std::span<const KLineData> rows) {
  return arrayParams(rows, kKLineInsertFields);
}

PgParams pgIndicatorParams(std::span<const TechnicalIndicator> rows) {
  return arrayParams(rows, kIndicatorInsertFields);
}
