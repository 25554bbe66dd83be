// Decimal text of unsigned integers, written forward with its length known
// first, two digits per step.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zelk::core {

// The most digits put_decimal writes: 18446744073709551615.
inline constexpr int kMaxDecimalDigits = 20;

inline int decimal_length(std::uint64_t value) noexcept {
  static constexpr std::uint64_t kPowers[] = {
      1ull,
      10ull,
      100ull,
      1000ull,
      10000ull,
      100000ull,
      1000000ull,
      10000000ull,
      100000000ull,
      1000000000ull,
      10000000000ull,
      100000000000ull,
      1000000000000ull,
      10000000000000ull,
      100000000000000ull,
      1000000000000000ull,
      10000000000000000ull,
      100000000000000000ull,
      1000000000000000000ull,
      10000000000000000000ull,
  };
  // 1233 / 4096 is just above log10(2): an estimate that is exact or one over.
  value |= 1;  // same length; makes 0 one digit long
  const int estimate = std::bit_width(value) * 1233 >> 12;
  return estimate + 1 - (value < kPowers[estimate]);
}

// Writes `value` at `out` (room for kMaxDecimalDigits) and returns the end.
inline char* put_decimal(char* out, std::uint64_t value) noexcept {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* const end = out + decimal_length(value);
  char* p = end;
  while (value >= 100) {
    p -= 2;
    std::memcpy(p, kPairs + value % 100 * 2, 2);
    value /= 100;
  }
  if (value >= 10) {
    std::memcpy(p - 2, kPairs + value * 2, 2);
  } else {
    p[-1] = static_cast<char>('0' + value);
  }
  return end;
}

}  // namespace zelk::core
