// Turning a stored column value into a record field, by the same rules on every engine:
// column i fills the i-th listed field, with the few conversions stored data needs (numbers
// from decimal texts). A value that doesn't convert, NULL included, makes the row a failed row.
//
//   Stock row;
//   if (readRow(engineRow, std::span(kStockFields), row)) rows.push_back(row);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "store/records.h"

// What a column holds, as each engine reports its stored values.
enum class ColumnKind { Null, Integer, Real, Text, Blob };

// An engine's column is any value with kind(), and integer(), real() and text() for the
// kind it reports; text() of a number is the engine's own text form of it. A row has
// columnCount() and column(i). Each backend adapts its C API's result to these.

// True when the whole text is a decimal number ("-12", "1.5", ".5", "1e9", "+3."); no
// blanks, hex, infinities or NaN. Out-of-range values fail.
[[nodiscard]] bool parseDecimalReal(std::string_view text, double& out);
// True when the whole text is a decimal integer with an optional sign, within 64 bits.
[[nodiscard]] bool parseDecimalInteger(std::string_view text, std::int64_t& out);
// True when value is whole and within 64 bits; a fraction would be lost silently.
[[nodiscard]] bool wholeInteger(double value, std::int64_t& out);

template <class Column>
[[nodiscard]] bool readField(const Column& column, std::int64_t& out) {
  switch (column.kind()) {
    case ColumnKind::Integer:
      out = column.integer();
      return true;
    case ColumnKind::Real:
      return wholeInteger(column.real(), out);
    case ColumnKind::Text:
      return parseDecimalInteger(column.text(), out);
    default:
      return false;
  }
}

template <class Column>
[[nodiscard]] bool readField(const Column& column, double& out) {
  switch (column.kind()) {
    case ColumnKind::Integer:
      out = static_cast<double>(column.integer());
      return true;
    case ColumnKind::Real:
      out = column.real();
      return true;
    case ColumnKind::Text:
      return parseDecimalReal(column.text(), out);
    default:
      return false;
  }
}

template <class Column>
[[nodiscard]] bool readField(const Column& column, std::string& out) {
  switch (column.kind()) {
    case ColumnKind::Text:
    case ColumnKind::Integer:
    case ColumnKind::Real:  // numbers take the engine's own text form
      out.assign(column.text());
      return true;
    default:
      return false;
  }
}

// Fills fields from the row's columns 0, 1, ...; false for a failed row. A result of another
// width (a table of another shape behind SELECT *) fails every row.
template <class Row, class R>
[[nodiscard]] bool readRow(const Row& row, std::span<const Field<R>> columns, R& out) {
  if (row.columnCount() != static_cast<int>(columns.size())) return false;
  int i = 0;
  for (const Field<R>& f : columns) {
    const bool ok =
        std::visit([&](auto member) { return readField(row.column(i), out.*member); }, f.member);
    if (!ok) return false;
    ++i;
  }
  return true;
}
