// The SQLite side of row reading: a statement's current row as the shared conversion rules
// (store/row.h) see it, and the loop over a statement's rows.
//
//   Stock row;
//   auto err = forEachSqliteRow(st, std::span(kStockFields), row, [&] { rows.push_back(row); });
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "store/sqlite_db.h"
#include "store/records.h"
#include "store/row.h"
#include "store/status.h"

// One column of the current row, found once through sqlite3_column_value and then read by
// the value accessors, where each sqlite3_column_* call would find it again. The value is
// unprotected (no mutex held): safe because each connection stays on one thread.
struct SqliteColumn {
  sqlite3_value* value;

  ColumnKind kind() const {
    switch (sqlite3_value_type(value)) {
      case SQLITE_INTEGER:
        return ColumnKind::Integer;
      case SQLITE_FLOAT:
        return ColumnKind::Real;
      case SQLITE_TEXT:
        return ColumnKind::Text;
      case SQLITE_BLOB:
        return ColumnKind::Blob;
      default:
        return ColumnKind::Null;
    }
  }
  std::int64_t integer() const { return sqlite3_value_int64(value); }
  double real() const { return sqlite3_value_double(value); }
  // The text first, then its length: asking for the text is what converts a number to it.
  std::string_view text() const {
    const auto* chars = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return {chars, static_cast<std::size_t>(sqlite3_value_bytes(value))};
  }
};

struct SqliteRow {
  sqlite3_stmt* stmt;

  int columnCount() const { return sqlite3_column_count(stmt); }
  SqliteColumn column(int i) const { return {sqlite3_column_value(stmt, i)}; }
};

// One column of the current row into a field, by the shared rules; false when it doesn't
// convert.
template <class T>
[[nodiscard]] bool readSqliteColumn(sqlite3_stmt* stmt, int column, T& out) {
  return readField(SqliteColumn{sqlite3_column_value(stmt, column)}, out);
}

template <class R>
[[nodiscard]] bool readRow(const SqliteStatement& st, std::span<const Field<R>> columns, R& row) {
  return readRow(SqliteRow{st.handle()}, columns, row);
}

// Reads the statement's current row as readRow does, the column list known when compiling:
// each column read by its field's own rule, with no variant to visit per column.
template <const auto& columns, class R>
[[nodiscard]] bool readRowOf(sqlite3_stmt* stmt, R& row) {
  constexpr std::size_t n = std::size(columns);
  if (sqlite3_column_count(stmt) != static_cast<int>(n)) return false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (readField(SqliteColumn{sqlite3_column_value(stmt, static_cast<int>(I))},
                      row.*std::get<columns[I].member.index()>(columns[I].member)) &&
            ...);
  }(std::make_index_sequence<n>{});
}

// Steps through every row, calling onRow after each row that read(row) converts (failed
// rows are skipped). The engine's text when stepping fails part-way.
template <class R, class Read, class F>
StoreStatus forEachSqliteRowWith(SqliteStatement& st, R& row, Read&& read, F&& onRow) {
  for (;;) {
    switch (st.step()) {
      case SqliteStep::Row:
        if (read(row)) onRow();
        break;
      case SqliteStep::Done:
        return {};
      case SqliteStep::Error:
        return StoreStatus::failed(st.error());
    }
  }
}

// Steps through every row, calling onRow after each row that converts (failed rows are
// skipped). The engine's text when stepping fails part-way.
template <class R, class F>
StoreStatus forEachSqliteRow(SqliteStatement& st,
                             std::span<const Field<R>> columns, R& row,
                             F&& onRow) {
  return forEachSqliteRowWith(
      st, row, [&](R& r) { return readRow(st, columns, r); }, onRow);
}

// The same with the column list known when compiling (readRowOf).
template <const auto& columns, class R, class F>
StoreStatus forEachSqliteRowOf(SqliteStatement& st, R& row, F&& onRow) {
  return forEachSqliteRowWith(
      st, row, [&](R& r) { return readRowOf<columns>(st.handle(), r); }, onRow);
}
