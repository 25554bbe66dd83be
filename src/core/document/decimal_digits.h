// Decimal digits of unsigned integers, sixteen at a time: in one vector
// register where the target has SSE2 (every x86-64), else in two machine
// words. Either way there is no chain of divisions from the back; each step
// splits every lane at once with a multiply and shift that is exact in the
// lane's range. The first digit goes to the lowest byte.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelk::core {

static_assert(std::endian::native == std::endian::little,
              "digit words keep the first digit in their lowest byte");

inline constexpr std::uint64_t kPowersOf10[] = {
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

constexpr int decimal_length(std::uint64_t value) noexcept {
  // 1233 / 4096 is just above log10(2), so the length is estimate + 1, or
  // estimate when the value is below 10^estimate.
  value |= 1;  // same length; makes 0 one digit long
  const int estimate = static_cast<int>(std::bit_width(value) * 1233 >> 12);  // at most 19
  return estimate + 1 - (value < kPowersOf10[estimate]);
}

// Each variant offers the same four operations on a Digits16, the sixteen
// digit bytes of a value below 10^16, zero-padded in front.
namespace digits_portable {

using Digits16 = unsigned __int128;

// Two lanes of 10^4, then four of 100, then eight of 10, in one word.
inline std::uint64_t eight_digits(std::uint32_t value) noexcept {
  const std::uint64_t tens_of_thousands = (value / 10000) | (std::uint64_t{value % 10000} << 32);
  const std::uint64_t high_pairs =
      ((tens_of_thousands * 10486) >> 20) & ((0x7Full << 32) | 0x7Full);  // x / 100
  const std::uint64_t pairs = ((tens_of_thousands - 100 * high_pairs) << 16) + high_pairs;
  std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;  // x / 10
  tens += (pairs - 10 * tens) << 8;
  return tens | 0x3030303030303030ull;
}

// The digits of high8 * 10^8 + low8, both below 10^8.
inline Digits16 sixteen_digits(std::uint64_t high8, std::uint64_t low8) noexcept {
  return eight_digits(static_cast<std::uint32_t>(high8)) |
         Digits16{eight_digits(static_cast<std::uint32_t>(low8))} << 64;
}

inline Digits16 sixteen_digits(std::uint64_t value) noexcept {
  return sixteen_digits(value / 100000000, value % 100000000);
}

inline void store(char* out, Digits16 digits) noexcept {
  std::memcpy(out, &digits, sizeof digits);
}

inline char last_digit(Digits16 digits) noexcept {
  return static_cast<char>(digits >> 120);
}

// Bytes [0, j) of `digits`, '.' at j, then bytes [j, 15) of `digits`.
inline Digits16 with_point(Digits16 digits, int j) noexcept {
  const Digits16 before = j == 0 ? 0 : ~Digits16{0} >> (8 * (16 - j));
  const Digits16 after = ~(before << 8 | 0xFF);
  return (digits & before) | Digits16{'.'} << (8 * j) | ((digits << 8) & after);
}

}  // namespace digits_portable

#if defined(__SSE2__)
namespace digits_sse2 {

using Digits16 = __m128i;

// A constant the compiler may not see through: it would turn a multiply by
// 100 or 10 into a longer chain of shifts and adds.
inline __m128i kept(__m128i constant) noexcept {
  __asm__("" : "+x"(constant));
  return constant;
}

// The digits of high8 * 10^8 + low8, both below 10^8.
inline Digits16 sixteen_digits(std::uint64_t high8, std::uint64_t low8) noexcept {
  // Two 64-bit lanes of eight digits each.
  const __m128i eights =
      _mm_set_epi64x(static_cast<long long>(low8), static_cast<long long>(high8));
  // x / 10^4 as x * ceil(2^45 / 10^4) >> 45. The quotient q and the
  // remainder x - 10^4 q go to the low and high half of a 32-bit lane in one
  // multiply and add: q + (x - 10^4 q) * 2^16 == x * 2^16 + q * (1 - 10^4 * 2^16).
  const __m128i high4 = _mm_srli_epi64(_mm_mul_epu32(eights, _mm_set1_epi64x(3518437209)), 45);
  const __m128i pairs_of_fours = _mm_add_epi64(
      _mm_slli_epi64(eights, 16), _mm_mul_epu32(high4, _mm_set1_epi64x(0x100000000 - 655359999)));
  // Four 16-bit lanes of 0..9999, in text order (only the low 32 bits count).
  const __m128i fours = _mm_shuffle_epi32(pairs_of_fours, _MM_SHUFFLE(3, 1, 2, 0));
  // x / 100 as x * 5243 >> 19, then eight lanes of 0..99 in text order.
  const __m128i high2 = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi16(5243)), 3);
  const __m128i low2 = _mm_sub_epi16(fours, _mm_mullo_epi16(high2, kept(_mm_set1_epi16(100))));
  const __m128i twos = _mm_unpacklo_epi16(high2, low2);
  // x / 10 as x * 6554 >> 16; the tens t to the low byte of each lane, the
  // ones x - 10 t to the high byte: t + (x - 10 t) * 256 == x * 256 - 2559 t.
  const __m128i tens = _mm_mulhi_epu16(twos, _mm_set1_epi16(6554));
  const __m128i digits =
      _mm_sub_epi16(_mm_slli_epi16(twos, 8), _mm_mullo_epi16(tens, kept(_mm_set1_epi16(2559))));
  return _mm_add_epi8(digits, _mm_set1_epi8('0'));
}

inline Digits16 sixteen_digits(std::uint64_t value) noexcept {
  return sixteen_digits(value / 100000000, value % 100000000);
}

inline void store(char* out, Digits16 digits) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits);
}

inline char last_digit(Digits16 digits) noexcept {
  return static_cast<char>(_mm_extract_epi16(digits, 7) >> 8);
}

struct PointMasks {
  alignas(16) unsigned char before[16][16];  // bytes [0, j)
  alignas(16) unsigned char point[16][16];   // '.' at byte j
};

inline constexpr PointMasks kPointMasks = [] {
  PointMasks masks{};
  for (int j = 0; j < 16; ++j) {
    for (int i = 0; i < 16; ++i) {
      masks.before[j][i] = i < j ? 0xFF : 0;
      masks.point[j][i] = i == j ? '.' : 0;
    }
  }
  return masks;
}();

// Bytes [0, j) of `digits`, '.' at j, then bytes [j, 15) of `digits`.
inline Digits16 with_point(Digits16 digits, int j) noexcept {
  const __m128i before = _mm_load_si128(reinterpret_cast<const __m128i*>(kPointMasks.before[j]));
  const __m128i point = _mm_load_si128(reinterpret_cast<const __m128i*>(kPointMasks.point[j]));
  // Shifted up one byte, the digits from j on land behind the point; the
  // shift brings in a zero byte at 0, which `before` or the point covers.
  const __m128i shifted = _mm_slli_si128(digits, 1);
  const __m128i kept = _mm_or_si128(before, _mm_slli_si128(before, 1));
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(digits, before), point),
                      _mm_andnot_si128(kept, shifted));
}

}  // namespace digits_sse2
namespace digits = digits_sse2;
#else
namespace digits = digits_portable;
#endif

// Room that put_decimal needs at its output: 18446744073709551615 is 20
// long, and the whole-word writes never go past that.
inline constexpr int kMaxDecimalText = 20;

// Writes `value` at `out` (room for kMaxDecimalText) and returns the end.
inline char* put_decimal(char* out, std::uint64_t value) noexcept {
  if (value < 10) {  // counts, mostly
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  const int n = decimal_length(value);
  if (n <= 16) {
    // Scaled up to sixteen digits, the value's own come first.
    digits::store(out, digits::sixteen_digits(value * kPowersOf10[16 - n]));
    return out + n;
  }
  const int head = n - 16;  // 1 to 4 digits above the last sixteen
  const std::uint64_t top = value / kPowersOf10[16];
  digits::store(out, digits::sixteen_digits(top * kPowersOf10[16 - head]));
  digits::store(out + head, digits::sixteen_digits(value % kPowersOf10[16]));
  return out + n;
}

}  // namespace zelk::core
