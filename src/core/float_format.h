// Text of a finite double for the transaction document.
//
// The digits are the shortest that read back as the same value; the layout is
// JavaScript-like: plain decimals from 1e-6 up to below 1e21, exponent form
// outside, and always a decimal point or an exponent (1500.0, 1e21, 1.5e-7).
#pragma once

#include <cmath>
#include <cstdint>

namespace zelk::core {

// Room that format_float needs at its output: more than the longest text
// (25 bytes), as it copies digits in fixed-size blocks.
inline constexpr int kMaxFloatText = 48;

// The shortest round-trip digits of a finite double's magnitude: |value| ==
// significand * 10^exponent, the significand without trailing zeros (0 for
// a zero). Found apart from the layout so that a writer can use them twice.
// Two 8-byte members: the struct travels in two registers, and a copy kept
// in memory is read back by the same two loads that wrote it.
struct ShortestDigits {
  std::uint64_t significand = 0;
  std::int64_t exponent = 0;
};

ShortestDigits shortest_digits(double value) noexcept;

// Writes the text of the number that `negative` and `digits` give at `out`
// (room for kMaxFloatText bytes) and returns its end.
char* put_float(char* out, bool negative, ShortestDigits digits) noexcept;

// Both steps for one `value`, which must be finite.
inline char* format_float(char* out, double value) noexcept {
  return put_float(out, std::signbit(value), shortest_digits(value));
}

}  // namespace zelk::core
