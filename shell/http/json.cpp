/*
 * Encodes values as JSON into one growing buffer. Each writer method asks room() for the most
 * bytes its value can take, writes through the returned pointer, and passes the end to done(),
 * which moves pos_. The flag needComma_ links the calls: values and closings set it, openings and
 * keys clear it, and room() turns it into a comma. Nothing checks nesting, so callers must pair
 * begin with end and put a key before each value in an object.
 */
#include "shell/http/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "shell/http/json_real.h"
#include "shell/http/utf8.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they stand: printable ASCII but the quote, the backslash and <, >, &.
constexpr auto kPlainByte = [] {
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 check in putJsonString.
  std::array<bool, 256> plain{};
  for (std::size_t c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

}  // namespace

// Plain runs are copied whole; each other byte takes an escape of at most six bytes.
char* putJsonString(char* p, std::string_view s) {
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

void appendJsonString(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  // Grows to the worst case, then trims: "ab" takes 14 bytes of room and keeps 4. s must not point
  // into out, since growing may move it.
  out.resize(at + jsonStringRoom(s.size()));
  out.resize(static_cast<std::size_t>(putJsonString(out.data() + at, s) - out.data()));
}

char* JsonWriter::room(std::size_t n) {
  // The extra byte is for the comma. Growing may move the buffer, so a pointer from an earlier
  // call is then invalid.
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
  char* p = room(kJsonIntegerRoom);
  done(std::to_chars(p, p + kJsonIntegerRoom, v).ptr);
  needComma_ = true;
}

void JsonWriter::real(double v) {
  if (!std::isfinite(v)) {
    // Only the first bad value is kept as the failure.
    if (failure_.empty()) {
      failure_ = "无法编码为 JSON 的数值: ";
      failure_ += std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    }
    done(room(0));
  } else {
    done(putJsonReal(room(kJsonRealRoom), v));
  }
  needComma_ = true;
}

void JsonWriter::string(std::string_view s) {
  done(putJsonString(room(jsonStringRoom(s.size())), s));
  needComma_ = true;
}

void JsonWriter::beginObject() {
  char* p = room(1);
  *p++ = '{';
  done(p);
  needComma_ = false;
}

void JsonWriter::key(std::string_view k) {
  char* p = putJsonString(room(jsonStringRoom(k.size()) + 1), k);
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
  // Cleared so that room() puts no comma before the brace.
  needComma_ = false;
  char* p = room(1);
  *p++ = '}';
  done(p);
  needComma_ = true;
}

std::size_t JsonWriter::beginList() {
  char* p = room(1);
  // An offset, taken after any comma, because a pointer would not survive growth.
  const auto token = static_cast<std::size_t>(p - out_.data());
  *p++ = '[';
  done(p);
  needComma_ = false;
  return token;
}

void JsonWriter::endList(std::size_t token) {
  needComma_ = false;
  // Nothing followed the bracket, so null overwrites it: in "[1,[" the token is 3 and pos_ is 4,
  // giving "[1,null".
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
  // Reorders the caller's entries in place; duplicate keys are all written.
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
