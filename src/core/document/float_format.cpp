#include "core/document/float_format.h"

#include <dragonbox/dragonbox.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/document/decimal_digits.h"

namespace zelk::core {

namespace {

// For a significand of each bit width: the most digits it can have
// (capped at 17) and the power of ten that pads that many to 17.
struct PadStep {
  std::uint64_t scale;
  int digits;
};
constexpr auto kPadSteps = [] {
  std::array<PadStep, 65> steps{};
  for (int width = 1; width <= 64; ++width) {
    const std::uint64_t largest = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    const int digits = std::min(decimal_length(largest), 17);
    steps[static_cast<std::size_t>(width)] = {kPowersOf10[17 - digits], digits};
  }
  return steps;
}();

char* put_exponent(char* out, int e) {
  *out++ = 'e';
  if (e < 0) {
    *out++ = '-';
    e = -e;
  }
  return put_decimal(out, static_cast<unsigned>(e));
}

}  // namespace

char* format_float(char* out, double value) noexcept {
  if (std::signbit(value)) *out++ = '-';
  if (value == 0.0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // Shortest round-trip digits d1..dn (no trailing zeros) and k: |value| == d1..dn * 10^k.
  const auto decimal = jkj::dragonbox::to_decimal(value, jkj::dragonbox::policy::sign::ignore);
  // The digits padded with '0' to 17 (a double needs at most 17), and n: a
  // significand of a given bit width has the step's digits or one fewer,
  // which shows in the padded value's size.
  const PadStep& step = kPadSteps[static_cast<std::size_t>(std::bit_width(decimal.significand))];
  const std::uint64_t scaled = decimal.significand * step.scale;
  const bool one_fewer = scaled < kPowersOf10[16];
  const std::uint64_t padded = one_fewer ? scaled * 10 : scaled;
  const int n = step.digits - one_fewer;
  const int k = decimal.exponent;
  const int p = n + k;  // position of the decimal point

  // The first digit alone, the other sixteen in one word from two halves of
  // eight: the same steps serve every n.
  const auto high9 = static_cast<std::uint32_t>(padded / 100000000);
  const std::uint32_t first_digit = high9 / 100000000;
  const auto first = static_cast<char>('0' + first_digit);
  const digits::Digits16 rest =
      digits::sixteen_digits(high9 - first_digit * 100000000, padded - high9 * 100000000ull);

  // Whole words are written; what lies past the text is overwritten by the
  // buffer's next write.
  if (k >= 0 && p <= 21) {  // an integer: the digits, zeros up to the point, ".0"
    out[0] = first;
    digits::store(out + 1, rest);
    std::memset(out + 17, '0', 8);
    std::memcpy(out + p, ".0", 2);
    return out + p + 2;
  }
  if (0 < p && p <= 21) {  // the point among the digits (p < n <= 17)
    out[0] = first;
    digits::store(out + 1, digits::with_point(rest, p - 1));
    out[17] = digits::last_digit(rest);
    return out + n + 1;
  }
  if (-5 <= p && p <= 0) {  // "0.", -p zeros, the digits
    std::memcpy(out, "0.00000", 8);
    out += 2 - p;
    out[0] = first;
    digits::store(out + 1, rest);
    return out + n;
  }
  // d1[.d2..dn]e[-]x
  out[0] = first;
  out[1] = '.';
  digits::store(out + 2, rest);
  out += (n > 1) ? n + 1 : 1;
  return put_exponent(out, p - 1);
}

}  // namespace zelk::core
