// The JSON writer: any bytes written as a string, and any double or 64-bit integer written as
// a number, must parse as JSON (Boost.JSON, strict UTF-8), give back the input (invalid bytes
// as U+FFFD, by a separate UTF-8 decoder) and keep the escaping and number forms exact.
#include <boost/json/src.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/http/json.h"
#include "shell/http/json_real.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/real_reference.h"

namespace {

// The length of the UTF-8 sequence at s[i] by decoding its code point, or 0 when the bytes
// there are no valid sequence (overlong, surrogate, past U+10FFFF, cut short).
std::size_t validSequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  std::uint32_t least;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string withReplacements(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = validSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The written literal uses only the escapes clients rely on: the short forms where they exist,
// \u00xx (lower-case) for other controls and for < > &, and \u2028, \u2029, \ufffd; no raw
// control character, no raw < > & and no raw U+2028 or U+2029.
bool escapesAreExact(std::string_view lit) {
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
    const auto c = static_cast<unsigned char>(lit[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
    if (c == 0xE2 && i + 2 < lit.size() && lit[i + 1] == '\x80' &&
        (lit[i + 2] == '\xA8' || lit[i + 2] == '\xA9')) {
      return false;
    }
    if (c == '"') return false;  // unescaped quote inside
    if (c != '\\') continue;
    const char e = lit[++i];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
    if (e != 'u' || i + 4 >= lit.size()) return false;
    const std::string_view hex = lit.substr(i + 1, 4);
    for (char h : hex) {
      if (!isLowerHex(h)) return false;
    }
    i += 4;
    if (hex == "2028" || hex == "2029" || hex == "fffd" || hex == "003c" || hex == "003e" ||
        hex == "0026") {
      continue;
    }
    const unsigned value = static_cast<unsigned>(std::strtoul(std::string(hex).c_str(), nullptr, 16));
    const bool hasShortForm = value == '\b' || value == '\f' || value == '\n' || value == '\r' ||
                              value == '\t';
    if (value >= 0x20 || hasShortForm) return false;
  }
  return true;
}

// The fewest significant digits that read back as v. At each precision the correctly rounded
// digits and their neighbours one unit away are tried: the shortest form that reads back is
// not always the rounded one.
int shortestDigits(double v) {
  char buf[64];
  for (int p = 1; p < 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, std::fabs(v));
    std::string digits;
    const char* c = buf;
    for (; *c != 'e'; ++c) {
      if (*c != '.') digits += *c;
    }
    const long exponent = std::strtol(c + 1, nullptr, 10) - (p - 1);
    const long long m = std::stoll(digits);
    for (long long candidate : {m, m - 1, m + 1}) {
      const std::string text = std::to_string(candidate) + "e" + std::to_string(exponent);
      if (candidate > 0 && std::strtod(text.c_str(), nullptr) == std::fabs(v)) return p;
    }
  }
  return 17;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Plain notation for zero and for magnitudes in [1e-6, 1e21), exponent notation otherwise;
// no redundant zeros anywhere; as many significant digits as the shortest round trip needs.
bool numberFormIsExact(std::string_view text, double v) {
  std::string_view t = text;
  if (std::signbit(v)) {
    if (!t.starts_with("-")) return false;
    t.remove_prefix(1);
  }
  const double a = std::fabs(v);
  std::string significant;
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    const std::size_t dot = t.find('.');
    const std::string_view whole = t.substr(0, dot);
    if (!allDigits(whole) || (whole.size() > 1 && whole[0] == '0')) return false;
    if (dot != std::string_view::npos) {
      const std::string_view frac = t.substr(dot + 1);
      if (!allDigits(frac) || frac.back() == '0') return false;
    }
    for (char c : t) {
      if (c != '.') significant += c;
    }
    const std::size_t first = significant.find_first_not_of('0');
    significant = first == std::string::npos ? "0" : significant.substr(first);
    const std::size_t last = significant.find_last_not_of('0');
    significant.resize(last == std::string::npos ? 1 : last + 1);
    if (a == 0) return t == "0";
  } else {
    const std::size_t e = t.find('e');
    if (e == std::string_view::npos || e + 2 >= t.size()) return false;
    const std::string_view mantissa = t.substr(0, e);
    const char sign = t[e + 1];
    const std::string_view exponent = t.substr(e + 2);
    if ((sign != '+' && sign != '-') || !allDigits(exponent) || exponent[0] == '0') return false;
    if (mantissa.empty() || mantissa[0] < '1' || mantissa[0] > '9') return false;
    if (mantissa.size() > 1) {
      if (mantissa.size() < 3 || mantissa[1] != '.' || !allDigits(mantissa.substr(2)) ||
          mantissa.back() == '0') {
        return false;
      }
    }
    for (char c : mantissa) {
      if (c != '.') significant += c;
    }
  }
  return static_cast<int>(significant.size()) == shortestDigits(v);
}

void checkString(std::string_view input) {
  std::string lit;
  appendJsonString(lit, input);
  boost::json::error_code ec;
  const boost::json::value parsed = boost::json::parse(lit, ec);
  fuzzRequire(!ec && parsed.is_string(), "a written string parses as a JSON string", input);
  const boost::json::string& s = parsed.get_string();
  fuzzRequire(std::string_view(s.data(), s.size()) == withReplacements(input),
              "a written string decodes to the input, invalid bytes as U+FFFD", input);
  fuzzRequire(escapesAreExact(lit), "a written string uses exactly the expected escapes", input);
}

void checkReal(double v, std::string_view input) {
  std::string text = "[";
  const bool ok = appendJsonReal(text, v);
  fuzzRequire(ok == std::isfinite(v), "only finite reals are written", input);
  if (!ok) {
    fuzzRequire(text == "[", "nothing is appended for a non-finite real", input);
    JsonWriter json;
    json.real(v);
    fuzzRequire(json.failed(), "a writer given a non-finite real fails", input);
    return;
  }
  const std::string number = text.substr(1);
  text += "]";
  boost::json::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  fuzzRequire(!ec && parsed.is_array() && parsed.get_array().size() == 1 &&
                  parsed.get_array()[0].is_number(),
              "a written real parses as a JSON number", input);
  const double back = std::strtod(number.c_str(), nullptr);
  fuzzRequire(std::memcmp(&back, &v, sizeof v) == 0, "a written real reads back as itself", input);
  fuzzRequire(numberFormIsExact(number, v), "a written real has the shortest exact form", input);
  fuzzRequire(number == referenceJsonReal(v), "a written real is what the writer wrote before", input);
}

void checkInteger(std::int64_t v, std::string_view input) {
  JsonWriter json;
  json.integer(v);
  boost::json::error_code ec;
  const boost::json::value parsed = boost::json::parse(json.text(), ec);
  fuzzRequire(!ec && parsed.is_number() && parsed.to_number<std::int64_t>() == v &&
                  json.text() == std::to_string(v),
              "a written integer is its decimal text", input);
}

// The writer's punctuation around those values: a key, separators, a list left empty.
void checkWriter(std::string_view input, double v) {
  JsonWriter json;
  auto outer = json.beginList();
  json.beginObject();
  json.key(input);
  auto pair = json.beginList();
  json.string(input);
  json.real(std::isfinite(v) ? v : 0);
  json.endList(pair);
  json.endObject();
  auto empty = json.beginList();
  json.endList(empty);
  json.endList(outer);
  boost::json::error_code ec;
  const boost::json::value parsed = boost::json::parse(json.text(), ec);
  fuzzRequire(!ec && parsed.is_array() && parsed.get_array().size() == 2,
              "a written list parses with both elements", input);
  const boost::json::value& first = parsed.get_array()[0];
  fuzzRequire(first.is_object() && first.get_object().size() == 1, "the object has one key", input);
  const auto* items = first.get_object().if_contains(withReplacements(input));
  fuzzRequire(items != nullptr && items->is_array() && items->get_array().size() == 2,
              "the key holds both values", input);
  fuzzRequire(parsed.get_array()[1].is_null(), "an empty list is null", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkString(input);
  double v = 0;
  if (size >= sizeof v) {
    std::memcpy(&v, data, sizeof v);
    checkReal(v, input);
    // The same mantissa at a magnitude from 1e-3 to 1e9, where most prices and the integer
    // path lie (biased exponents 1013 to 1053).
    std::uint64_t bits = 0;
    std::memcpy(&bits, data, sizeof bits);
    bits = (bits & ((1ULL << 52) - 1)) | ((1013 + (bits >> 58) % 41) << 52) | (bits & (1ULL << 63));
    double inRange = 0;
    std::memcpy(&inRange, &bits, sizeof inRange);
    checkReal(inRange, input);
    std::int64_t i = 0;
    std::memcpy(&i, data, sizeof i);
    checkInteger(i, input);
  }
  checkWriter(input, v);
  return 0;
}
