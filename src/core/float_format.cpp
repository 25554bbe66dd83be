#include "core/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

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

void append_exponent(std::string& out, int e) {
  out.push_back('e');
  if (e < 0) {
    out.push_back('-');
    e = -e;
  }
  char text[8];
  auto end = std::to_chars(text, text + sizeof text, e).ptr;
  out.append(text, end);
}

}  // namespace

void append_float(std::string& out, double value) {
  if (value == 0.0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  char digits[32];
  int k = 0;
  const int n = shortest_digits(value, digits, k);
  const int p = n + k;  // position of the decimal point

  if (k >= 0 && p <= 21) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (0 < p && p <= 21) {
    out.append(digits, p);
    out.push_back('.');
    out.append(digits + p, n - p);
  } else if (-5 <= p && p <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-p), '0');
    out.append(digits, n);
  } else if (n == 1) {
    out.push_back(digits[0]);
    append_exponent(out, p - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits + 1, n - 1);
    append_exponent(out, p - 1);
  }
}

}  // namespace zelk::core
