// Text-to-number conversion of stored values: parseDecimalReal and parseDecimalInteger against
// a state-table grammar, strtod and a 128-bit accumulator. A failed conversion must leave the
// output untouched.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "store/row.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// [+-]? ( digits [. digits?] | . digits ) ( [eE] [+-]? digits )?, as a transition table.
bool referenceRealShape(std::string_view s) {
  // Dot follows at least one digit, so "5." may end there or go on to an exponent; LeadDot has no
  // digit yet, so "." alone and ".e5" are refused.
  enum State { Start, Sign, Int, Dot, LeadDot, Frac, E, ESign, Exp, Bad };
  State st = Start;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool sign = c == '+' || c == '-';
    const bool dot = c == '.';
    const bool e = c == 'e' || c == 'E';
    switch (st) {
      case Start: st = digit ? Int : sign ? Sign : dot ? LeadDot : Bad; break;
      case Sign: st = digit ? Int : dot ? LeadDot : Bad; break;
      case Int: st = digit ? Int : dot ? Dot : e ? E : Bad; break;
      case Dot: st = digit ? Frac : e ? E : Bad; break;
      case LeadDot: st = digit ? Frac : Bad; break;
      case Frac: st = digit ? Frac : e ? E : Bad; break;
      case E: st = digit ? Exp : sign ? ESign : Bad; break;
      case ESign: st = digit ? Exp : Bad; break;
      case Exp: st = digit ? Exp : Bad; break;
      case Bad: return false;
    }
  }
  // Only states reached with a complete number accept. Empty text is still in Start, "+" in Sign
  // and "1e" in E, so all three are refused.
  return st == Int || st == Dot || st == Frac || st == Exp;
}

// In range means finite, and not a non-zero text that rounds to zero; subnormals count.
std::optional<double> referenceReal(std::string_view s) {
  if (!referenceRealShape(s)) return std::nullopt;
  // strtod needs a terminated string, which a view doesn't promise. The shape check comes first
  // because strtod alone would also take leading spaces, "inf", "nan", hex forms and a numeric
  // prefix of longer text.
  const std::string text(s);
  errno = 0;
  const double v = std::strtod(text.c_str(), nullptr);
  if (std::isinf(v)) return std::nullopt;
  // Only digits before the exponent tell whether the text is non-zero: "0e5" is a true zero and
  // converts, while "1e-999" rounds to zero and is out of range. Without an exponent, e is npos
  // and substr takes the whole text.
  const std::size_t e = s.find_first_of("eE");
  const bool nonZeroDigit = s.substr(0, e).find_first_of("123456789") != std::string_view::npos;
  if (v == 0 && nonZeroDigit) return std::nullopt;
  return v;
}

std::optional<std::int64_t> referenceInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The bound is 2^63, one past INT64_MAX, because the sign is applied later:
    // "-9223372036854775808" must get through. Stopping here also keeps long digit runs from
    // overflowing the accumulator.
    if (value > (static_cast<__int128>(1) << 63)) return std::nullopt;
  }
  if (negative) value = -value;
  // Refuses "9223372036854775808" without a minus, which the loop's bound lets pass.
  if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Preset in the output, so that a write by a failed conversion shows.
  constexpr double kUntouched = 12345.678;
  double real = kUntouched;
  const auto expectedReal = referenceReal(input);
  fuzzRequire(parseDecimalReal(input, real) == expectedReal.has_value(),
              "a text converts to a real iff it is an in-range decimal", input);
  if (expectedReal) {
    // Compares bytes because == holds 0.0 and -0.0 equal; "-0" must keep its sign.
    fuzzRequire(std::memcmp(&real, &*expectedReal, sizeof real) == 0,
                "the real is the correctly rounded value", input);
  } else {
    fuzzRequire(real == kUntouched, "a failed real conversion leaves the output alone", input);
  }

  constexpr std::int64_t kUntouchedInt = 987654321;
  std::int64_t integer = kUntouchedInt;
  const auto expectedInteger = referenceInteger(input);
  fuzzRequire(parseDecimalInteger(input, integer) == expectedInteger.has_value(),
              "a text converts to an integer iff it is a 64-bit decimal integer", input);
  fuzzRequire(integer == (expectedInteger ? *expectedInteger : kUntouchedInt),
              "the integer is the text's value, or untouched", input);
  return 0;
}
