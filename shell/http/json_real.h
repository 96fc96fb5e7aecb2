// The number form of a finite real in the JSON the service writes: the shortest digits that
// read back as the value, in plain notation from 1e-6 up to 1e21 and as an exponent outside.
// Prices and ratios take the first of three ways to those digits (a short decimal), other
// values from 1e-3 to 1e9 the second (exact integer arithmetic), the rest to_chars' digits.
#pragma once

#include <cstddef>
#include <string>

// The most bytes a real's form takes ("-1.7976931348623157e+308").
inline constexpr std::size_t kJsonRealRoom = 32;

// Writes the form of a finite v at p, which has kJsonRealRoom bytes; returns its end.
char* putJsonReal(char* p, double v);

// Appends the form of a finite v to out; returns false and appends nothing when v is
// infinite or NaN.
[[nodiscard]] bool appendJsonReal(std::string& out, double v);
