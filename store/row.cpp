#include "store/row.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view columnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

}  // namespace

bool parseDecimalReal(std::string_view text, double& out) {
  // from_chars alone would also take "inf" and "nan", and refuses a leading '+'; check the
  // decimal shape first.
  const std::size_t n = text.size();
  if (n == 0) return false;
  const std::size_t numberStart = text[0] == '+' ? 1 : 0;
  std::size_t i = 0;
  if (text[i] == '+' || text[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < n && isDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < n && isDigit(text[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  if (i != n) return false;
  double value = 0;
  const char* begin = text.data() + numberStart;
  const auto [end, ec] = std::from_chars(begin, text.data() + n, value);
  if (ec != std::errc() || end != text.data() + n || !std::isfinite(value)) return false;
  out = value;
  return true;
}

bool parseDecimalInteger(std::string_view text, std::int64_t& out) {
  std::size_t start = 0;
  if (!text.empty() && text[0] == '+') start = 1;
  const std::string_view digits = text.substr(start);
  if (digits.empty() || (start == 1 && digits[0] == '-')) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  out = value;
  return true;
}

int columnCount(sqlite3_stmt* stmt) { return sqlite3_column_count(stmt); }

bool readColumn(sqlite3_stmt* stmt, int column, std::int64_t& out) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      out = sqlite3_column_int64(stmt, column);
      return true;
    case SQLITE_FLOAT: {
      // Only a whole value that fits; a fraction would be lost silently.
      const double v = sqlite3_column_double(stmt, column);
      if (v != std::trunc(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
        return false;
      }
      out = static_cast<std::int64_t>(v);
      return true;
    }
    case SQLITE_TEXT:
      return parseDecimalInteger(columnText(stmt, column), out);
    default:
      return false;
  }
}

bool readColumn(sqlite3_stmt* stmt, int column, double& out) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      out = sqlite3_column_double(stmt, column);
      return true;
    case SQLITE_TEXT:
      return parseDecimalReal(columnText(stmt, column), out);
    default:
      return false;
  }
}

bool readColumn(sqlite3_stmt* stmt, int column, std::string& out) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_TEXT:
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:  // numbers take the engine's own text form
      out.assign(columnText(stmt, column));
      return true;
    default:
      return false;
  }
}
