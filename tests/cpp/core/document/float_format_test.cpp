#include "core/document/float_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/document/document_writer.h"

namespace zelk::core {
namespace {

std::string text_of(double value) {
  JsonBuffer out(1);  // tiny on purpose: every write must ask for room
  write_number(out, value);
  return out.to_string();
}

TEST(FloatFormat, LayoutTable) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1500.0, "1500.0"},
      {12.34, "12.34"},
      {1234.5, "1234.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {0.001234, "0.001234"},
      // Plain decimals down to 1e-6, exponent form below.
      {0.00001, "0.00001"},
      {4.35e-6, "0.00000435"},
      {0.000001, "0.000001"},
      {9.999999999999997e-7, "9.999999999999997e-7"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000015974044799804688, "0.000015974044799804688"},
      // Plain decimals up to below 1e21, exponent form from there.
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "10000000000000000.0"},
      {1e20, "100000000000000000000.0"},
      {1.23e20, "123000000000000000000.0"},
      {123456789012345680000.0, "123456789012345680000.0"},
      {999999999999999868928.0, "999999999999999900000.0"},
      {1e21, "1e21"},
      {1000000000000000131072.0, "1.0000000000000001e21"},
      {1.234e33, "1.234e33"},
      {1e300, "1e300"},
      {1e-300, "1e-300"},
      // Extremes and subnormals.
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
      {2.225073858507201e-308, "2.225073858507201e-308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1.7976931348623157e308, "-1.7976931348623157e308"},
      // Present-day times and their differences.
      {1765843200.123456, "1765843200.123456"},
      {1765843200.0, "1765843200.0"},
      {1765843200.5, "1765843200.5"},
      {1797382522.4888105, "1797382522.4888105"},
      {0.30000000000000004, "0.30000000000000004"},
      {10.3 - 10.1, "0.20000000000000107"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(c.value), c.text) << "value " << c.value;
  }
}

TEST(FloatFormat, SignificandsAtTheEndsOfEachBitWidthAndDigitCount) {
  // The padding of the digits is chosen by the significand's bit width and
  // corrected by one digit: significands at the ends of each width and of
  // each digit count, in every plain layout. Fifteen digits at most, so
  // that each text below reads as a double whose shortest form it is.
  std::vector<std::uint64_t> significands;
  for (int width = 1; width <= 49; ++width) {
    significands.push_back(std::uint64_t{1} << (width - 1));
    significands.push_back((std::uint64_t{1} << width) - 1);
  }
  for (std::uint64_t power = 10; power <= 100'000'000'000'000; power *= 10) {
    significands.push_back(power - 1);
    significands.push_back(power + 1);
  }
  for (const std::uint64_t significand : significands) {
    const std::string digits = std::to_string(significand);
    std::vector<std::string> texts = {digits + ".0", "0.0000" + digits};
    for (std::size_t point = 1; point < digits.size(); ++point) {
      texts.push_back(digits.substr(0, point) + "." + digits.substr(point));
    }
    for (const std::string& text : texts) {
      EXPECT_EQ(text_of(std::strtod(text.c_str(), nullptr)), text);
    }
  }
}

TEST(FloatFormat, NonFiniteIsNull) {
  EXPECT_EQ(text_of(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(text_of(-std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(text_of(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(text_of(-std::numeric_limits<double>::infinity()), "null");
}

// Significant digits without leading or trailing zeros, then the power of ten
// of the first one: "1500.0" and "1.5e+03" both give "15e3".
std::string scientific_of(std::string_view text) {
  std::string sign;
  if (!text.empty() && text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  int exponent = 0;
  if (const auto e = text.find('e'); e != std::string_view::npos) {
    std::string_view power = text.substr(e + 1);
    if (!power.empty() && power.front() == '+') power.remove_prefix(1);
    std::from_chars(power.data(), power.data() + power.size(), exponent);
    text = text.substr(0, e);
  }
  std::string digits;
  int before_point = -1;
  for (const char c : text) {
    if (c == '.') {
      before_point = static_cast<int>(digits.size());
    } else {
      digits += c;
    }
  }
  if (before_point < 0) before_point = static_cast<int>(digits.size());
  const auto leading = static_cast<int>(digits.find_first_not_of('0'));
  digits.erase(0, static_cast<std::size_t>(leading));
  digits.erase(digits.find_last_not_of('0') + 1);
  return sign + digits + "e" + std::to_string(exponent + before_point - 1 - leading);
}

std::string shortest_by_to_chars(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  return std::string(text, result.ptr);
}

// Each text reads back as the same value, carries a point or an exponent, and
// has the digits and magnitude of the shortest form that to_chars gives.
void expect_shortest_round_trip(double value) {
  const std::string text = text_of(value);
  ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  ASSERT_EQ(scientific_of(text), scientific_of(shortest_by_to_chars(value)))
      << text << " vs " << shortest_by_to_chars(value);
}

TEST(FloatFormat, RandomBitPatternsMatchToChars) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200'000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (std::isfinite(value) && value != 0.0) expect_shortest_round_trip(value);
  }
}

TEST(FloatFormat, RandomPlainRangeValuesMatchToChars) {
  // Log-uniform from 1e-8 to 1e23, so that every plain layout and both
  // borders to the exponent form are crossed often.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> log10_of(-8.0, 23.0);
  for (int i = 0; i < 200'000; ++i) {
    const double value = std::pow(10.0, log10_of(random));
    expect_shortest_round_trip(value);
    expect_shortest_round_trip(std::nextafter(value, 0.0));
    expect_shortest_round_trip(-std::round(value));
  }
  for (double value = 1e-300; value < 1e300; value *= 7.31) expect_shortest_round_trip(value);
}

}  // namespace
}  // namespace zelk::core
