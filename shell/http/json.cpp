#include "shell/http/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "shell/http/utf8.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they stand: printable ASCII but the quote, the backslash and <, >, &.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (std::size_t c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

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
  int exp10 = -3;  // the largest power of ten <= a, give or take the tables' rounding
  while (a >= kPowers[exp10 + 3]) ++exp10;
  const int k = 17 - exp10;  // in [9, 20]: the scaled value has 18 digits, 19 at most
  std::uint64_t bits = 0;
  std::memcpy(&bits, &a, sizeof a);
  const std::uint64_t m = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
  const int e = static_cast<int>(bits >> 52) - 1075;
  const int t = -(e + k);  // a * 10^k = m * 5^k / 2^t, and t is in [13, 43] over the range
  static constexpr auto kFives = [] {
    std::array<std::uint64_t, 21> fives{};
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
  // number times 2, and t > 12. So whether an end itself reads back as a (it does when m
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

// The most bytes a string can take: every byte a six-byte escape, and the quotes.
std::size_t stringRoom(std::size_t size) { return 6 * size + 2; }

// The most bytes a number takes ("-9223372036854775808", "-1.7976931348623157e+308").
constexpr std::size_t kNumberRoom = 32;

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Writes digits / 10^fraction at p: the digits are written one byte on, and the whole part
// moved back over the gap the point then fills; fewer digits than fraction get "0." and
// zeros in front.
char* putFixed(char* p, std::uint64_t digits, int fraction) {
  char* const end = std::to_chars(p + 1, p + 21, digits).ptr;
  const auto n = static_cast<int>(end - (p + 1));
  if (n > fraction) {
    for (int i = 0; i < n - fraction; ++i) p[i] = p[i + 1];
    p[n - fraction] = '.';
    return end;
  }
  char buf[20];
  std::memcpy(buf, p + 1, static_cast<std::size_t>(n));
  p = put(p, "0.");
  p = std::fill_n(p, fraction - n, '0');
  return put(p, std::string_view(buf, static_cast<std::size_t>(n)));
}

// Writes s as a JSON string literal at p, which has stringRoom(s.size()) bytes.
char* putString(char* p, std::string_view s) {
  *p++ = '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = i;
    while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
    p = put(p, s.substr(run, i - run));
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(s, i);
      // U+2028 and U+2029 end lines in JavaScript, so they are escaped for script embedding.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        p = put(p, s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 3;
      } else if (n == 0) {
        p = put(p, "\\ufffd");
        ++i;
      } else {
        p = put(p, s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': p = put(p, "\\\""); break;
      case '\\': p = put(p, "\\\\"); break;
      case '\b': p = put(p, "\\b"); break;
      case '\f': p = put(p, "\\f"); break;
      case '\n': p = put(p, "\\n"); break;
      case '\r': p = put(p, "\\r"); break;
      case '\t': p = put(p, "\\t"); break;
      default:  // other control characters and the HTML-significant <, >, &
        p = put(p, "\\u00");
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
    ++i;
  }
  *p++ = '"';
  return p;
}

char* putInteger(char* p, std::int64_t v) { return std::to_chars(p, p + kNumberRoom, v).ptr; }

// Writes the JSON form of a finite v at p, which has kNumberRoom bytes.
char* putReal(char* p, double v) {
  if (v == 0) return put(p, std::signbit(v) ? "-0" : "0");
  // A whole value below 2^53 is exact, and no shorter digits read back as it: its shortest
  // form is the integer itself.
  if (std::fabs(v) < 9007199254740992.0 && static_cast<double>(static_cast<std::int64_t>(v)) == v) {
    return putInteger(p, static_cast<std::int64_t>(v));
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
  char buf[kNumberRoom];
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

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize(at + stringRoom(s.size()));
  out.resize(static_cast<std::size_t>(putString(out.data() + at, s) - out.data()));
}

bool appendJsonReal(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  const std::size_t at = out.size();
  out.resize(at + kNumberRoom);
  out.resize(static_cast<std::size_t>(putReal(out.data() + at, v) - out.data()));
  return true;
}

char* JsonWriter::room(std::size_t n) {
  if (out_.size() < pos_ + n + 1) {
    // Doubling keeps the zero-filling of resize to a few passes over the final text.
    out_.resize(std::max({2 * out_.size(), pos_ + n + 1, std::size_t{4096}}));
  }
  char* p = out_.data() + pos_;
  if (needComma_) *p++ = ',';
  return p;
}

std::string& JsonWriter::text() {
  out_.resize(pos_);
  return out_;
}

void JsonWriter::null() {
  done(put(room(4), "null"));
  needComma_ = true;
}

void JsonWriter::boolean(bool v) {
  done(put(room(5), v ? "true" : "false"));
  needComma_ = true;
}

void JsonWriter::integer(std::int64_t v) {
  done(putInteger(room(kNumberRoom), v));
  needComma_ = true;
}

void JsonWriter::real(double v) {
  if (!std::isfinite(v)) {
    if (failure_.empty()) {
      failure_ = "无法编码为 JSON 的数值: ";
      failure_ += std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    }
    done(room(0));
  } else {
    done(putReal(room(kNumberRoom), v));
  }
  needComma_ = true;
}

void JsonWriter::string(std::string_view s) {
  done(putString(room(stringRoom(s.size())), s));
  needComma_ = true;
}

void JsonWriter::beginObject() {
  char* p = room(1);
  *p++ = '{';
  done(p);
  needComma_ = false;
}

void JsonWriter::key(std::string_view k) {
  char* p = putString(room(stringRoom(k.size()) + 1), k);
  *p++ = ':';
  done(p);
  needComma_ = false;
}

void JsonWriter::plainKey(std::string_view k) {
  char* p = room(k.size() + 3);
  *p++ = '"';
  p = put(p, k);
  *p++ = '"';
  *p++ = ':';
  done(p);
  needComma_ = false;
}

void JsonWriter::endObject() {
  needComma_ = false;
  char* p = room(1);
  *p++ = '}';
  done(p);
  needComma_ = true;
}

std::size_t JsonWriter::beginList() {
  char* p = room(1);
  const auto token = static_cast<std::size_t>(p - out_.data());
  *p++ = '[';
  done(p);
  needComma_ = false;
  return token;
}

void JsonWriter::endList(std::size_t token) {
  needComma_ = false;
  if (pos_ == token + 1) {
    pos_ = token;
    done(put(room(4), "null"));
  } else {
    char* p = room(1);
    *p++ = ']';
    done(p);
  }
  needComma_ = true;
}

void writeMap(JsonWriter& json, std::span<JsonEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const JsonEntry& a, const JsonEntry& b) { return a.key < b.key; });
  json.beginObject();
  for (const JsonEntry& e : entries) {
    json.key(e.key);
    std::visit(
        [&](auto v) {
          if constexpr (std::is_same_v<decltype(v), std::int64_t>) {
            json.integer(v);
          } else if constexpr (std::is_same_v<decltype(v), double>) {
            json.real(v);
          } else {
            json.string(v);
          }
        },
        e.value);
  }
  json.endObject();
}
