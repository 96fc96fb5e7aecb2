// Plain reference versions of the decoders under test, written apart from the service's own
// code (which goes through Boost.URL and its own loops), for the fuzz targets to compare with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding: every '%' must start a two-digit hex escape; '+' is a blank when asked.
inline std::optional<std::string> referenceDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (text[i] == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}
