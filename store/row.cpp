/*
 * Strict number parsing and narrowing behind the field readers. Each function accepts the whole
 * input or returns false with out untouched, so a failed conversion never leaves a partial value.
 */
#include "store/row.h"

#include <charconv>
#include <cmath>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool parseDecimalReal(std::string_view text, double& out) {
  // from_chars alone would also take "inf" and "nan", and refuses a leading '+'; check the
  // decimal shape first.
  const std::size_t n = text.size();
  if (n == 0) return false;
  const std::size_t numberStart = text[0] == '+' ? 1 : 0;
  std::size_t i = 0;
  // Takes one sign only: "+-5" stops at the minus with no digits counted and fails.
  if (text[i] == '+' || text[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < n && isDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && isDigit(text[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together, so ".5" and "3." pass but "." doesn't.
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
  // Without the second test "+-5" would parse as -5 once the plus is dropped.
  if (digits.empty() || (start == 1 && digits[0] == '-')) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  out = value;
  return true;
}

bool wholeInteger(double value, std::int64_t& out) {
  // NaN fails the first comparison, infinities the range. The upper bound is exclusive because
  // 2^63 is a double but one more than the largest int64, and casting it would be undefined.
  if (value != std::trunc(value) || value < -9223372036854775808.0 ||
      value >= 9223372036854775808.0) {
    return false;
  }
  out = static_cast<std::int64_t>(value);
  return true;
}
