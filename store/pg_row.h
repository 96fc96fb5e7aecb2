// The PostgreSQL side of row reading: a binary result's row as the shared conversion rules
// (store/row.h) see it.
#pragma once

#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "store/records.h"
#include "store/row.h"

struct PgColumn {
  const PGresult* result;
  int row;
  int index;
  // A number asked for as text is written here; the column lives for one field's read.
  mutable char digits[32] = {};

  // The types the service's tables use, and their narrower kin in tables made otherwise.
  // Anything else (numeric, a date type) is no value the records take.
  ColumnKind kind() const {
    if (PQgetisnull(result, row, index)) return ColumnKind::Null;
    switch (PQftype(result, index)) {
      case 20:  // int8
      case 21:  // int2
      case 23:  // int4
        return ColumnKind::Integer;
      case 700:  // float4
      case 701:  // float8
        return ColumnKind::Real;
      case 25:    // text
      case 1042:  // char(n)
      case 1043:  // varchar
        return ColumnKind::Text;
      default:
        return ColumnKind::Blob;
    }
  }
  std::int64_t integer() const {
    const std::uint64_t bits = bigEndian();
    switch (length()) {
      case 2:
        return static_cast<std::int16_t>(bits);
      case 4:
        return static_cast<std::int32_t>(bits);
      default:
        return static_cast<std::int64_t>(bits);
    }
  }
  // -0 comes back as 0: SQLite stores a whole real as an integer, which has no sign of its
  // own, so the file answers 0 where PostgreSQL would keep "-0".
  double real() const {
    const double value =
        length() == 4 ? std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian()))
                      : std::bit_cast<double>(bigEndian());
    return value == 0 ? 0.0 : value;
  }
  // A number's text is its shortest round-trip form.
  std::string_view text() const {
    switch (kind()) {
      case ColumnKind::Integer:
        return number(integer());
      case ColumnKind::Real:
        return number(real());
      default:
        return {PQgetvalue(result, row, index), static_cast<std::size_t>(length())};
    }
  }

 private:
  int length() const { return PQgetlength(result, row, index); }
  std::uint64_t bigEndian() const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, index));
    std::uint64_t bits = 0;
    for (int i = 0; i < length() && i < 8; ++i) bits = (bits << 8) | bytes[i];
    return bits;
  }
  template <class T>
  std::string_view number(T value) const {
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return {digits, static_cast<std::size_t>(end - digits)};
  }
};

struct PgRow {
  const PGresult* result;
  int row;

  int columnCount() const { return PQnfields(result); }
  PgColumn column(int i) const { return {result, row, i}; }
};
