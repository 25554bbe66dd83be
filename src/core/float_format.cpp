#include "core/float_format.h"

#include <dragonbox/dragonbox.h>

#include <cmath>
#include <cstring>

#include "core/decimal_digits.h"

namespace zelk::core {

namespace {

// Fixed-size copies compile to a few stores; the bytes past the text's end
// are overwritten by whatever the buffer gets next.
constexpr std::size_t kDigitBlock = 24;

char* put_exponent(char* out, int e) {
  *out++ = 'e';
  if (e < 0) {
    *out++ = '-';
    e = -e;
  }
  return put_decimal(out, static_cast<unsigned>(e));
}

}  // namespace

char* format_float(char* out, double value) {
  if (std::signbit(value)) *out++ = '-';
  if (value == 0.0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // Shortest round-trip digits d1..dn (no trailing zeros) and k: |value| == d1..dn * 10^k.
  const auto decimal = jkj::dragonbox::to_decimal(value, jkj::dragonbox::policy::sign::ignore);
  char digits[kDigitBlock + kDigitBlock] = {};
  const int n = static_cast<int>(put_decimal(digits, decimal.significand) - digits);
  const int k = decimal.exponent;
  const int p = n + k;  // position of the decimal point

  if (k >= 0 && p <= 21) {  // an integer: digits, k zeros, ".0"
    std::memcpy(out, digits, kDigitBlock);
    std::memset(out + n, '0', kDigitBlock);
    std::memcpy(out + p, ".0", 2);
    return out + p + 2;
  }
  if (0 < p && p <= 21) {  // the point among the digits
    std::memcpy(out, digits, kDigitBlock);
    out[p] = '.';
    std::memcpy(out + p + 1, digits + p, kDigitBlock);
    return out + n + 1;
  }
  if (-5 <= p && p <= 0) {  // "0.", -p zeros, the digits
    std::memcpy(out, "0.00000", 8);
    std::memcpy(out + 2 - p, digits, kDigitBlock);
    return out + 2 - p + n;
  }
  // d1[.d2..dn]e[-]x
  out[0] = digits[0];
  out[1] = '.';
  std::memcpy(out + 2, digits + 1, kDigitBlock);
  out += (n > 1) ? n + 1 : 1;
  return put_exponent(out, p - 1);
}

}  // namespace zelk::core
