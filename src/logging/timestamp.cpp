/*
 * Renders a timespec as local calendar time by appending fixed-width, zero-padded fields to the
 * caller's string, whose earlier text is kept.
 */
#include "logging/timestamp.h"

#include <cstdio>

namespace zelk::logging {

namespace {

void append_padded(std::string& out, long value, int width) {
  char digits[16];
  int len = std::snprintf(digits, sizeof digits, "%0*ld", width, value);
  out.append(digits, static_cast<size_t>(len));
}

}  // namespace

void append_timestamp(std::string& out, const timespec& when) {
  tm local{};
  time_t seconds = when.tv_sec;
  localtime_r(&seconds, &local);
  append_padded(out, local.tm_year + 1900L, 4);
  out.push_back('-');
  append_padded(out, local.tm_mon + 1L, 2);
  out.push_back('-');
  append_padded(out, local.tm_mday, 2);
  out.push_back(' ');
  append_padded(out, local.tm_hour, 2);
  out.push_back(':');
  append_padded(out, local.tm_min, 2);
  out.push_back(':');
  append_padded(out, local.tm_sec, 2);

  long nanos = when.tv_nsec;
  if (nanos == 0) return;
  out.push_back('.');
  // Zero padding keeps the place value of the fraction: 5'000'000 ns gives .005, 5'000 ns gives
  // .000005 and 5 ns gives .000000005. Milliseconds are tested first, as such a value also passes
  // the microsecond test.
  if (nanos % 1'000'000 == 0) {
    append_padded(out, nanos / 1'000'000, 3);
  } else if (nanos % 1'000 == 0) {
    append_padded(out, nanos / 1'000, 6);
  } else {
    append_padded(out, nanos, 9);
  }
}

}  // namespace zelk::logging
