#include "core/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zelk::core {

int shortest_digits(double value, char (&digits)[32], int& exponent) {
  // Scientific form of the shortest round-trip representation: "d.ddde+XX".
  char text[40];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  const char* end = result.ptr;
  int n = 0;
  const char* p = text;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int sci_exponent = 0;
  if (p != end) {
    ++p;  // 'e'
    bool negative = (*p == '-');
    if (*p == '-' || *p == '+') ++p;
    std::from_chars(p, end, sci_exponent);
    if (negative) sci_exponent = -sci_exponent;
  }
  exponent = sci_exponent - (n - 1);
  return n;
}

namespace {

char* put(char* out, const char* text, int n) {
  std::memcpy(out, text, static_cast<std::size_t>(n));
  return out + n;
}

char* put_zeros(char* out, int n) {
  for (int i = 0; i < n; ++i) *out++ = '0';  // at most 20; usually none
  return out;
}

char* put_exponent(char* out, int e) {
  *out++ = 'e';
  if (e < 0) {
    *out++ = '-';
    e = -e;
  }
  return std::to_chars(out, out + 4, e).ptr;
}

}  // namespace

char* format_float(char* out, double value) {
  if (value == 0.0) return std::signbit(value) ? put(out, "-0.0", 4) : put(out, "0.0", 3);
  if (value < 0) {
    *out++ = '-';
    value = -value;
  }
  char digits[32];
  int k = 0;
  const int n = shortest_digits(value, digits, k);
  const int p = n + k;  // position of the decimal point

  if (k >= 0 && p <= 21) {
    out = put(out, digits, n);
    out = put_zeros(out, k);
    return put(out, ".0", 2);
  }
  if (0 < p && p <= 21) {
    out = put(out, digits, p);
    *out++ = '.';
    return put(out, digits + p, n - p);
  }
  if (-5 <= p && p <= 0) {
    out = put(out, "0.", 2);
    out = put_zeros(out, -p);
    return put(out, digits, n);
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    out = put(out, digits + 1, n - 1);
  }
  return put_exponent(out, p - 1);
}

void append_float(std::string& out, double value) {
  char text[kMaxFloatText];
  out.append(text, format_float(text, value));
}

}  // namespace zelk::core
