// Text of a finite double for the transaction document.
//
// The digits are the shortest that read back as the same value; the layout is
// JavaScript-like: plain decimals from 1e-6 up to below 1e21, exponent form
// outside, and always a decimal point or an exponent (1500.0, 1e21, 1.5e-7).
#pragma once

namespace zelk::core {

// Room that format_float needs at its output: more than the longest text
// (25 bytes), as it copies digits in fixed-size blocks.
inline constexpr int kMaxFloatText = 48;

// Writes `value`, which must be finite, at `out` (room for kMaxFloatText
// bytes) and returns the end of the text.
char* format_float(char* out, double value) noexcept;

}  // namespace zelk::core
