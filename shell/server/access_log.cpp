#include "shell/server/access_log.h"

#include <atomic>
#include <charconv>
#include <ctime>
#include <string>

#include "shell/http/log.h"

namespace {

constexpr std::size_t kBlock = 32 * 1024;

std::atomic<bool> gEnabled{false};

struct Block {
  std::string text;
  std::time_t second = 0;
  char stamp[kLogStampRoom] = {};
  std::size_t stampLength = 0;
};
thread_local Block tBlock;

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The length of the well-formed UTF-8 sequence that text starts with (1 to 4), 0 when it
// starts with none. The second byte's range is narrower after E0, ED, F0 and F4: that is
// what rules out overlong forms, surrogates and code points past U+10FFFF.
std::size_t utf8Length(std::string_view text) {
  const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void appendHex(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0xF];
}

void appendField(std::string& out, std::string_view field) {
  if (field.empty()) {
    out += '-';
  } else {
    appendEscapedField(out, field);
  }
}

}  // namespace

void enableAccessLog() { gEnabled.store(true, std::memory_order_relaxed); }

bool accessLogEnabled() { return gEnabled.load(std::memory_order_relaxed); }

void appendEscapedField(std::string& out, std::string_view field) {
  std::size_t i = 0;
  while (i < field.size()) {
    const unsigned char c = static_cast<unsigned char>(field[i]);
    // Space and the quote would split or end the field for a reader of the line, a
    // backslash would make an escape ambiguous; C1 controls (U+0080-U+009F) are as able
    // as ESC to drive a terminal that shows the log.
    if (c > 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t length = utf8Length(field.substr(i));
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(field[i + 1]) < 0xA0;
    if (length > 1 && !c1) {
      out.append(field.substr(i, length));
      i += length;
      continue;
    }
    for (const std::size_t end = i + (c1 ? 2 : 1); i < end; ++i) {
      appendHex(out, static_cast<unsigned char>(field[i]));
    }
  }
}

void logAccess(const AccessEntry& entry) {
  Block& b = tBlock;
  const std::time_t now = std::time(nullptr);
  if (now != b.second) {
    b.stampLength = formatLogStamp(now, b.stamp);
    b.second = now;
  }
  std::string& out = b.text;
  out.append(b.stamp, b.stampLength);
  out += entry.client;
  out += ' ';
  appendField(out, entry.method);
  out += ' ';
  appendField(out, entry.target);
  out += ' ';
  appendNumber(out, static_cast<std::uint64_t>(entry.status));
  out += ' ';
  appendNumber(out, entry.bytes);
  if (entry.cut) out += "!cut";
  out += ' ';
  appendNumber(out, static_cast<std::uint64_t>(entry.took.count()));
  out += "us\n";
  if (out.size() >= kBlock) flushAccessLog();
}

void flushAccessLog() {
  // A block ends on a line, and the writer takes it whole or not at all, so lines of
  // different threads never cut into each other.
  std::string& out = tBlock.text;
  if (out.empty()) return;
  logLines(out);
  out.clear();
}
