// The JSON form of a finite real as the writer made it before its integer fast paths: the
// shortest digits from to_chars' scientific form, laid out in plain notation for magnitudes in
// [1e-6, 1e21). The differential checks hold the writer to it byte for byte.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

inline std::string referenceJsonReal(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  if (std::fabs(v) < 9007199254740992.0 && static_cast<double>(static_cast<std::int64_t>(v)) == v) {
    return std::to_string(static_cast<std::int64_t>(v));
  }
  char buf[32];
  const char* const begin = buf;
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const auto* e = static_cast<const char*>(std::memchr(begin, 'e', static_cast<std::size_t>(end - begin)));
  std::string out;
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out.assign(begin, e + 2);
    out.append(end - (e + 2) == 2 && e[2] == '0' ? e + 3 : e + 2, end);
    return out;
  }
  int exponent = 0;
  for (const char* d = e + 2; d < end; ++d) exponent = exponent * 10 + (*d - '0');
  if (e[1] == '-') exponent = -exponent;
  const char* first = begin + (v < 0 ? 1 : 0);
  const char* rest = first + 2 < e ? first + 2 : e;
  const auto others = static_cast<int>(e - rest);
  const int pointAt = exponent + 1;
  if (v < 0) out += '-';
  if (pointAt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-pointAt), '0');
    out += *first;
    return out.append(rest, e);
  }
  out += *first;
  if (pointAt > others) {
    out.append(rest, e);
    return out.append(static_cast<std::size_t>(pointAt - 1 - others), '0');
  }
  out.append(rest, rest + (pointAt - 1));
  out += '.';
  return out.append(rest + (pointAt - 1), e);
}
