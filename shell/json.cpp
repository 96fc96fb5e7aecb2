#include "shell/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
// Surrogates, overlong forms and code points past U+10FFFF are invalid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (k >= left) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(s, i);
      // U+2028 and U+2029 end lines in JavaScript, so they are escaped for script embedding.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        flush();
        out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
      } else if (n == 0) {
        flush();
        out += "\\ufffd";
        ++i;
        run = i;
      } else {
        i += n;
      }
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:  // other control characters and the HTML-significant <, >, &
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    run = i;
  }
  flush();
  out += '"';
}

bool appendJsonReal(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return true;
  }
  // The shortest digits that read back as v come from to_chars' scientific form; plain
  // notation is laid out from them, since to_chars' own fixed form prints every digit of
  // large values (999999999999999868928 where 999999999999999900000 is enough).
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  char* e = static_cast<char*>(std::memchr(buf, 'e', end - buf));
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out.append(buf, e + 2);  // mantissa, 'e' and the sign
    const std::string_view digits(e + 2, end - (e + 2));
    // to_chars pads the exponent to two digits ("1e-07"); the short form is "1e-7".
    out += digits.size() == 2 && digits[0] == '0' ? digits.substr(1) : digits;
    return true;
  }
  if (v < 0) out += '-';
  std::string_view mantissa(buf + (v < 0 ? 1 : 0), e - buf - (v < 0 ? 1 : 0));
  std::string digits;
  digits += mantissa[0];
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip the point
  const int pointAt = exponent + 1;  // digits before the decimal point
  if (pointAt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-pointAt), '0');
    out += digits;
  } else if (static_cast<std::size_t>(pointAt) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(pointAt) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(pointAt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(pointAt));
  }
  return true;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
  needComma_ = true;
}

void JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
}

void JsonWriter::integer(std::int64_t v) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  needComma_ = true;
}

void JsonWriter::real(double v) {
  separate();
  if (!appendJsonReal(out_, v) && failure_.empty()) {
    failure_ = "无法编码为 JSON 的数值: ";
    failure_ += std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  }
  needComma_ = true;
}

void JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  needComma_ = true;
}

void JsonWriter::beginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
}

void JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_ += ':';
  needComma_ = false;
}

void JsonWriter::endObject() {
  out_ += '}';
  needComma_ = true;
}

std::size_t JsonWriter::beginList() {
  separate();
  const std::size_t token = out_.size();
  out_ += '[';
  needComma_ = false;
  return token;
}

void JsonWriter::endList(std::size_t token) {
  if (out_.size() == token + 1) {
    out_.replace(token, 1, "null");
  } else {
    out_ += ']';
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
