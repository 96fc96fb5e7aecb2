#include "shell/http/json_real.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "shell/http/json.h"

namespace {

std::string real(double v) {
  std::string out;
  EXPECT_TRUE(appendJsonReal(out, v));
  return out;
}

TEST(JsonReal, ShortestRoundTripInPlainOrExponentForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100, "100"},
      {-2.5, "-2.5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.000123, "0.000123"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-8, "2.5e-8"},
      {1e21, "1e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {1.5e300, "1.5e+300"},
      {1.5e9, "1500000000"},
      {123456789012345678.0, "123456789012345680"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(real(c.value), c.text);
  }
}

// The shortest significant digits that read back as v, by printf's correct rounding: the
// reference the writer's own shortcuts must agree with.
std::string shortestDigits(double v) {
  char buf[40];
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, std::fabs(v));
    if (std::strtod(buf, nullptr) == std::fabs(v)) break;
  }
  std::string digits;
  for (const char* p = buf; *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  return digits;
}

// The significant digits of a plain-notation number: no sign, point, or zeros at either end.
std::string plainDigits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
  }
  if (text.find('.') == std::string::npos) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
  }
  return digits;
}

TEST(JsonReal, PlainFormsAreTheShortestDigitsThatReadBack) {
  std::mt19937_64 random(20261220);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    // Few-decimal prices and ratios, as the market rows hold them, with either sign.
    const int decimals = static_cast<int>(random() % 9);
    const double scaled = static_cast<double>(random() % 100000000);
    const double v = scaled / std::pow(10.0, decimals) * (random() % 2 != 0 ? -1 : 1);
    values.push_back(v);
    values.push_back(std::nextafter(v, 0.0));  // next to a short decimal: all 17 digits
    // Any double in the plain range.
    values.push_back(std::exp(std::uniform_real_distribution<double>(std::log(1e-6), std::log(1e21))(random)));
  }
  for (double v : values) {
    if (v == 0 || std::fabs(v) < 1e-6 || std::fabs(v) >= 1e21) continue;
    const std::string text = real(v);
    SCOPED_TRACE(text);
    ASSERT_EQ(text.find('e'), std::string::npos);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v);
    ASSERT_EQ(plainDigits(text), shortestDigits(v));
  }
}

TEST(JsonReal, ValuesJsonCannotCarryFailTheWriterAndNameTheValue) {
  const struct {
    double value;
    const char* name;
  } cases[] = {
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_FALSE(appendJsonReal(out, c.value));
    JsonWriter json;
    json.real(1);
    json.real(c.value);
    json.real(-std::numeric_limits<double>::infinity());  // the first failure is the one named
    EXPECT_TRUE(json.failed());
    EXPECT_EQ(json.failure(), std::string("无法编码为 JSON 的数值: ") + c.name);
  }
}

}  // namespace
