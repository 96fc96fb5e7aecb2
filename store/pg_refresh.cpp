#include "store/pg_refresh.h"

#include <variant>

#include "store/query_columns.h"

namespace {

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

}  // namespace

PgParams pgStockParams(const Stock& stock) {
  PgParams p;
  for (const Field<Stock>& f : kStockInsertFields) {
    std::visit([&](auto member) { add(p, stock.*member); }, f.member);
  }
  return p;
}

PgParams pgCandleParams(std::span<const KLineData> rows) {
  return arrayParams(rows, kKLineInsertFields);
}

PgParams pgIndicatorParams(std::span<const TechnicalIndicator> rows) {
  return arrayParams(rows, kIndicatorInsertFields);
}
