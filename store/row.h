// Reading result rows into market records: column i fills the i-th listed field, with the
// few conversions stored data needs (numbers from decimal texts). A value that doesn't
// convert, NULL included, makes the row a failed row.
//
//   Stock row;
//   auto err = forEachRow(st, std::span(kStockFields), row, [&] { rows.push_back(row); });
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "store/db.h"
#include "store/records.h"

// True when the whole text is a decimal number ("-12", "1.5", ".5", "1e9", "+3."); no
// blanks, hex, infinities or NaN. Out-of-range values fail.
[[nodiscard]] bool parseDecimalReal(std::string_view text, double& out);
// True when the whole text is a decimal integer with an optional sign, within 64 bits.
[[nodiscard]] bool parseDecimalInteger(std::string_view text, std::int64_t& out);

[[nodiscard]] bool readColumn(sqlite3_stmt* stmt, int column, std::int64_t& out);
[[nodiscard]] bool readColumn(sqlite3_stmt* stmt, int column, double& out);
[[nodiscard]] bool readColumn(sqlite3_stmt* stmt, int column, std::string& out);

int columnCount(sqlite3_stmt* stmt);

// Fills fields from the current row's columns 0, 1, ...; false for a failed row. A result
// of another width (a table of another shape behind SELECT *) fails every row.
template <class R>
[[nodiscard]] bool readRow(const Statement& st, std::span<const Field<R>> columns, R& row) {
  if (columnCount(st.handle()) != static_cast<int>(columns.size())) return false;
  int i = 0;
  for (const Field<R>& f : columns) {
    const bool ok =
        std::visit([&](auto member) { return readColumn(st.handle(), i, row.*member); }, f.member);
    if (!ok) return false;
    ++i;
  }
  return true;
}

// Steps through every row, calling onRow after each row that converts (failed rows are
// skipped). The engine's text when stepping fails part-way.
template <class R, class F>
[[nodiscard]] std::optional<std::string> forEachRow(Statement& st, std::span<const Field<R>> columns, R& row,
                                      F&& onRow) {
  for (;;) {
    switch (st.step()) {
      case Step::Row:
        if (readRow(st, columns, row)) onRow();
        break;
      case Step::Done:
        return std::nullopt;
      case Step::Error:
        return st.error();
    }
  }
}
