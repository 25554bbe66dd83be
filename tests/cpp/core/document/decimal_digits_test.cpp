/*
 * Checks the decimal digit routines against std::to_string and plain string building. The first
 * two tests run over one shared set of values, the last over a single number with the point at
 * each of 16 positions. Where SSE2 is available, its variant must give the same text as the
 * portable one.
 */
#include "core/document/decimal_digits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zelk::core {
namespace {

// Values of every length from 1 to 20 digits, with the edges of each length.
std::vector<std::uint64_t> values_of_every_length() {
  std::vector<std::uint64_t> values = {0, ~0ull};
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(5);
  for (int n = 1; n < 20; ++n) {
    values.push_back(kPowersOf10[n] - 1);
    values.push_back(kPowersOf10[n]);
    for (int i = 0; i < 50; ++i) values.push_back(kPowersOf10[n - 1] + random() % kPowersOf10[n]);
  }
  // Shifting by 0 to 63 bits spreads the values over all magnitudes instead of mostly huge ones.
  for (int i = 0; i < 10'000; ++i) values.push_back(random() >> (random() % 64));
  return values;
}

template <class Digits16>
std::string text_of(Digits16 digits) {
  char text[16];
  std::memcpy(text, &digits, 16);
  return std::string(text, 16);
}

std::string padded16(std::uint64_t value) {
  const std::string text = std::to_string(value);
  // The value must have at most 16 digits, or the subtraction wraps around; callers reduce it
  // first.
  return std::string(16 - text.size(), '0') + text;
}

TEST(DecimalDigits, LengthAndText) {
  for (const std::uint64_t value : values_of_every_length()) {
    const std::string expected = std::to_string(value);
    EXPECT_EQ(decimal_length(value), static_cast<int>(expected.size())) << value;
    char text[kMaxDecimalText + 1];
    char* end = put_decimal(text, value);
    EXPECT_EQ(std::string(text, end), expected);
  }
}

TEST(DecimalDigits, BothVariantsGiveSixteenDigits) {
  for (const std::uint64_t any : values_of_every_length()) {
    const std::uint64_t value = any % kPowersOf10[16];
    EXPECT_EQ(text_of(digits_portable::sixteen_digits(value)), padded16(value));
#if defined(__SSE2__)
    EXPECT_EQ(text_of(digits_sse2::sixteen_digits(value)), padded16(value));
#endif
  }
}

TEST(DecimalDigits, PointAtEveryByte) {
  constexpr std::uint64_t kValue = 1234567890123456;
  const std::string digits = "1234567890123456";
  EXPECT_EQ(digits_portable::last_digit(digits_portable::sixteen_digits(kValue)), '6');
#if defined(__SSE2__)
  EXPECT_EQ(digits_sse2::last_digit(digits_sse2::sixteen_digits(kValue)), '6');
#endif
  for (int j = 0; j < 16; ++j) {
    const auto at = static_cast<std::size_t>(j);
    // The point takes one of the 16 places, so the last digit drops out: j = 3 gives
    // "123.456789012345", and j = 15 ends in the point. That lost digit is what last_digit returns
    // above.
    const std::string expected = digits.substr(0, at) + "." + digits.substr(at, 15 - at);
    EXPECT_EQ(text_of(digits_portable::with_point(digits_portable::sixteen_digits(kValue), j)),
              expected);
#if defined(__SSE2__)
    EXPECT_EQ(text_of(digits_sse2::with_point(digits_sse2::sixteen_digits(kValue), j)), expected);
#endif
  }
}

}  // namespace
}  // namespace zelk::core
