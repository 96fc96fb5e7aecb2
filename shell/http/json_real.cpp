#include "shell/http/json_real.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Prices and ratios mostly carry a few decimals. Finds the decimal with at most six fraction
// digits that reads back as a (positive, not whole), as scaled / 10^k with k the fewest
// digits; that decimal is then the shortest form. Below 1e9 doubles lie closer together
// than 1e-6, so at most one such decimal exists, and one test at six digits finds it or
// rules out every shorter one too.
bool fewDecimals(double a, std::int64_t& scaled, int& k) {
  if (a >= 1e9) return false;  // also keeps a * 1e6 among the exact integers of a double
  const double x = a * 1e6;
  auto c = static_cast<std::int64_t>(x + 0.5);
  // Such a decimal lies within two units in the last place of x (the product's rounding
  // and a's own); anything further off, as nearly every full-precision value is, fails
  // here without a division.
  if (c <= 0 || std::fabs(x - static_cast<double>(c)) > x * 0x1p-50) return false;
  // The division rounds correctly, so equality means c / 10^6 reads back as a.
  if (static_cast<double>(c) / 1e6 != a) return false;
  for (k = 6; c % 10 == 0; --k) c /= 10;
  scaled = c;
  return true;
}

// Shortest round-trip digits by exact integer arithmetic, for 1e-3 <= a < 1e9 and a not
// whole (every such a has at least one fraction digit in its shortest form). a = m * 2^e
// scaled by 10^k gives at least 17 significant digits, enough for any double; the bounds of
// the interval that reads back as a are exact there (m * 5^k fits 128 bits, the power of two
// is a shift), trailing digits are dropped while a multiple of ten stays inside, and the
// candidate nearest a is kept, an exact tie going to the even one, as to_chars picks. Gives
// the digits and their fraction digit count; false outside the range.
bool exactDigits(double a, std::uint64_t& digits, int& fraction) {
  if (!(a >= 1e-3 && a < 1e9)) return false;
  static constexpr double kPowers[] = {1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3,
                                       1e4,  1e5,  1e6, 1e7, 1e8, 1e9};
  std::uint64_t bits = 0;
  std::memcpy(&bits, &a, sizeof a);
  // The largest power of ten <= a, give or take the tables' rounding: from floor(E log10 2)
  // for a = 1.f * 2^E, never above it, so the walk up takes a step at most.
  const int binaryExponent = static_cast<int>(bits >> 52) - 1023;
  int exp10 = std::max(-3, (binaryExponent * 78913) >> 18);
  while (a >= kPowers[exp10 + 3]) ++exp10;
  // In [8, 19]: the scaled value has 17 digits (18 at most), and 17 significant digits
  // always hold a candidate that reads back as a, so none is lost by not starting wider.
  const int k = 16 - exp10;
  const std::uint64_t m = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
  const int e = static_cast<int>(bits >> 52) - 1075;
  const int t = -(e + k);  // a * 10^k = m * 5^k / 2^t, and t is in [12, 42] over the range
  static constexpr auto kFives = [] {
    std::array<std::uint64_t, 20> fives{};
    fives[0] = 1;
    for (std::size_t i = 1; i < fives.size(); ++i) fives[i] = fives[i - 1] * 5;
    return fives;
  }();
  const unsigned __int128 five = kFives[static_cast<std::size_t>(k)];
  // In units of 2^-(t + 2): the value, and its interval's ends halfway to the neighbours
  // (a quarter below when a is a power of two, whose lower neighbour lies closer).
  const unsigned __int128 value = (static_cast<unsigned __int128>(m) * five) << 2;
  const unsigned __int128 below = m == (1ULL << 52) ? five : five << 1;
  const unsigned __int128 lower = value - below;
  const unsigned __int128 upper = value + (five << 1);
  // Neither end is a whole number of units: that would need 2^(t + 2) to divide an odd
  // number times 2, and t > 0. So whether an end itself reads back as a (it does when m
  // is even) never matters: the first unit above the lower end, the last below the upper.
  const int shift = t + 2;
  auto lo = static_cast<std::uint64_t>(lower >> shift) + 1;
  auto hi = static_cast<std::uint64_t>(upper >> shift);
  // The value's own digits go with the bounds: the last one dropped, and whether all below
  // it (the binary fraction included) were zero, decide the rounding.
  const unsigned __int128 scaled = value >> 2;  // m * 5^k, in units of 2^-t
  auto c = static_cast<std::uint64_t>(scaled >> t);
  const unsigned __int128 below1 = scaled & ((static_cast<unsigned __int128>(1) << t) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (t - 1);
  int dropped = 0;
  unsigned last = 0;
  bool zerosBelow = below1 == 0;
  for (;;) {
    const std::uint64_t lo10 = (lo + 9) / 10;
    const std::uint64_t hi10 = hi / 10;
    if (lo10 > hi10) break;
    lo = lo10;
    hi = hi10;
    zerosBelow = zerosBelow && last == 0;
    last = static_cast<unsigned>(c % 10);
    c /= 10;
    ++dropped;
  }
  fraction = k - dropped;
  if (fraction <= 0) return false;
  const bool up = dropped == 0 ? below1 > half || (below1 == half && (c & 1) != 0)
                               : last > 5 || (last == 5 && (!zerosBelow || (c & 1) != 0));
  if (up) ++c;
  if (c > hi) c = hi;  // the nearest lay just outside: the one inside is the only candidate
  if (c < lo) c = lo;
  digits = c;
  return true;
}

constexpr auto kPowersOfTen = [] {
  std::array<std::uint64_t, 20> powers{};  // 10^0 to 10^19
  powers[0] = 1;
  for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
  return powers;
}();

std::uint64_t powerOfTen(int n) { return kPowersOfTen[static_cast<std::size_t>(n)]; }

// The eight decimal digits of v < 10^8, zeros in front, as ASCII bytes with the first digit
// in the lowest byte, so that storing the word little-endian writes them in order. Every
// lane of the word divides at once: two of four digits, four of two, eight of one.
std::uint64_t eightDigits(std::uint64_t v) {
  const std::uint64_t merged = (v / 10000) | ((v % 10000) << 32);
  const std::uint64_t hundreds = ((merged * 10486) >> 20) & ((0x7FULL << 32) | 0x7F);
  const std::uint64_t pairs = ((merged - 100 * hundreds) << 16) + hundreds;
  std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
  tens += (pairs - 10 * tens) << 8;
  return tens + 0x3030303030303030ULL;
}

static_assert(std::endian::native == std::endian::little, "eightDigits' words are stored as they are");
void store8(char* p, std::uint64_t word) { std::memcpy(p, &word, sizeof word); }

// Writes digits / 10^fraction at p (1 <= fraction <= 20, digits < 10^20, the whole part below
// 10^9): the whole part, at least "0", then the point and exactly fraction digits, so fewer
// digits than fraction get zeros in front. All 24 digits of digits, zeros in front, are laid
// out first, eight at a time and divided by constants only; both parts are then copied from
// them at fixed sizes, the bytes past their end left in the room, where the next value goes.
char* putFixed(char* p, std::uint64_t digits, int fraction) {
  constexpr std::uint64_t kE8 = 100000000;
  char text[48] = {};  // the 24 digits, then room for the fixed-size copies to read past them
  store8(text, eightDigits(digits / (kE8 * kE8)));
  store8(text + 8, eightDigits(digits / kE8 % kE8));
  store8(text + 16, eightDigits(digits % kE8));
  // How many digits digits has, at least one: from its bit length (times log10 2), less one
  // when it lies below that power of ten.
  const int estimate = static_cast<int>((std::bit_width(digits | 1) * 1233) >> 12);
  const int count = estimate + 1 - (digits < powerOfTen(estimate) ? 1 : 0);
  const int whole = std::max(count - fraction, 1);
  const char* const point = text + 24 - fraction;
  std::memcpy(p, point - whole, 16);
  p += whole;
  *p++ = '.';
  // With more than 16 fraction digits the whole part is below 1000, so the room holds 24.
  if (fraction <= 16) {
    std::memcpy(p, point, 16);
  } else {
    std::memcpy(p, point, 24);
  }
  return p + fraction;
}

}  // namespace

char* putJsonReal(char* p, double v) {
  if (v == 0) return put(p, std::signbit(v) ? "-0" : "0");
  // A whole value below 2^53 is exact, and no shorter digits read back as it: its shortest
  // form is the integer itself.
  if (std::fabs(v) < 9007199254740992.0 && static_cast<double>(static_cast<std::int64_t>(v)) == v) {
    return std::to_chars(p, p + kJsonRealRoom, static_cast<std::int64_t>(v)).ptr;
  }
  std::int64_t scaled = 0;
  int fraction = 0;
  if (fewDecimals(std::fabs(v), scaled, fraction)) {
    if (v < 0) *p++ = '-';
    return putFixed(p, static_cast<std::uint64_t>(scaled), fraction);
  }
  std::uint64_t digits = 0;
  if (exactDigits(std::fabs(v), digits, fraction)) {
    if (v < 0) *p++ = '-';
    return putFixed(p, digits, fraction);
  }
  // The shortest digits that read back as v come from to_chars' scientific form; plain
  // notation is laid out from them, since to_chars' own fixed form prints every digit of
  // large values (999999999999999868928 where 999999999999999900000 is enough).
  char buf[kJsonRealRoom];
  const char* const begin = buf;
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const auto* e = static_cast<const char*>(std::memchr(begin, 'e', static_cast<std::size_t>(end - begin)));
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    p = std::copy(begin, e + 2, p);  // mantissa, 'e' and the sign
    // to_chars pads the exponent to two digits ("1e-07"); the short form is "1e-7".
    return std::copy(end - (e + 2) == 2 && e[2] == '0' ? e + 3 : e + 2, end, p);
  }
  int exponent = 0;  // |v| is in [1e-6, 1e21): the exponent has two digits
  for (const char* d = e + 2; d < end; ++d) exponent = exponent * 10 + (*d - '0');
  if (e[1] == '-') exponent = -exponent;
  // The mantissa reads "d" or "d.ddd": its first digit, then the others after the point.
  const char* first = begin + (v < 0 ? 1 : 0);
  const char* rest = first + 2 < e ? first + 2 : e;
  const auto others = static_cast<int>(e - rest);
  const int pointAt = exponent + 1;  // digits before the decimal point
  if (v < 0) *p++ = '-';
  if (pointAt <= 0) {
    p = put(p, "0.");
    p = std::fill_n(p, -pointAt, '0');
    *p++ = *first;
    return std::copy(rest, e, p);
  }
  *p++ = *first;
  if (pointAt > others) {  // a whole number: the digits, then zeros
    p = std::copy(rest, e, p);
    return std::fill_n(p, pointAt - 1 - others, '0');
  }
  p = std::copy(rest, rest + (pointAt - 1), p);
  *p++ = '.';
  return std::copy(rest + (pointAt - 1), e, p);
}

bool appendJsonReal(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  const std::size_t at = out.size();
  out.resize(at + kJsonRealRoom);
  out.resize(static_cast<std::size_t>(putJsonReal(out.data() + at, v) - out.data()));
  return true;
}
