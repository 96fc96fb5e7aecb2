// What both backends' queries select and a refresh writes, in their column order: the SQL
// differs per engine, the columns and the records do not.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "store/records.h"

// The search reads four columns into a Stock, in the order it selects them.
inline constexpr Field<Stock> kSearchColumns[] = {
    {"symbol", &Stock::Symbol},
    {"name", &Stock::Name},
    {"current_price", &Stock::CurrentPrice},
    {"change_percent", &Stock::ChangePercent},
};
// revenue, profit, roe, debt_to_equity: the columns the financials lookup selects.
inline constexpr auto kFinancialsFigures = std::span(kFinancialsFields).subspan(2, 4);
// date, open, high, low, close, volume: everything but the symbol.
inline constexpr auto kKLineColumns = std::span(kKLineFields).subspan(1);
// date, rsi, macd, macd_signal, ma5, ma10, ma20: id, symbol and update_time stay unread.
inline constexpr auto kIndicatorColumns = std::span(kIndicatorFields).subspan(2, 7);
// What a refresh writes: everything but the id, in the order the inserts name the columns.
inline constexpr std::span<const Field<Stock>> kStockInsertFields =
    std::span(kStockFields).subspan(1);
inline constexpr std::span<const Field<KLineData>> kKLineInsertFields = kKLineFields;
inline constexpr std::span<const Field<TechnicalIndicator>> kIndicatorInsertFields =
    std::span(kIndicatorFields).subspan(1);
// What a market-mode refresh writes of a financials row: everything but the id.
inline constexpr std::span<const Field<Financials>> kFinancialsInsertFields =
    std::span(kFinancialsFields).subspan(1);
// What it replaces in an existing one: everything but the id and the symbol.
inline constexpr std::span<const Field<Financials>> kFinancialsReplacedFields =
    std::span(kFinancialsFields).subspan(2);
// What a refresh replaces in an existing stocks row: everything but the id, the symbol and
// the name.
inline constexpr std::span<const Field<Stock>> kStockUpsertReplacedFields =
    std::span(kStockFields).subspan(3);

// "a, b, c" over the fields' columns, each behind prefix ("k." for a table's alias).
template <class R>
std::string columnList(std::span<const Field<R>> fields, std::string_view prefix = {}) {
  std::string sql;
  for (const Field<R>& f : fields) {
    if (!sql.empty()) sql.append(", ");
    sql.append(prefix).append(f.key);
  }
  return sql;
}

// "a = excluded.a,\nb = excluded.b" over the fields' columns: an upsert's conflict clause
// replacing them with the values the insert brought, the same text on both engines.
template <class R>
std::string excludedAssignments(std::span<const Field<R>> fields) {
  std::string sql;
  for (const Field<R>& f : fields) {
    if (!sql.empty()) sql.append(",\n");
    sql.append(f.key).append(" = excluded.").append(f.key);
  }
  return sql;
}
