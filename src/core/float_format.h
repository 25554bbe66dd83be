// Text of a finite double for the transaction document.
//
// The digits are the shortest that read back as the same value; the layout is
// JavaScript-like: plain decimals from 1e-6 up to below 1e21, exponent form
// outside, and always a decimal point or an exponent (1500.0, 1e21, 1.5e-7).
#pragma once

#include <string>

namespace zelk::core {

// The longest text format_float writes.
inline constexpr int kMaxFloatText = 32;

// Writes `value`, which must be finite, at `out` (room for kMaxFloatText
// bytes) and returns the end of the text.
char* format_float(char* out, double value);

// Appends `value`, which must be finite.
void append_float(std::string& out, double value);

// Shortest round-trip digits d1..dn (d1 != '0') and exponent k with
// value == d1..dn * 10^k, for a finite value > 0. Returns n.
int shortest_digits(double value, char (&digits)[32], int& exponent);

}  // namespace zelk::core
