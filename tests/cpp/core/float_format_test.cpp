/*
 * Checks the text that write_number gives for doubles: its layout from a table, null for values
 * that JSON cannot express, and an exact round trip through strtod. All the tests go through
 * text_of, which writes one value into a new buffer.
 */
#include "core/float_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/document_writer.h"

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
  // The rows straddle both borders of the plain layout: 0.000001 is still plain but 1e-7 is not,
  // and 1e20 is written out while 1e21 takes an exponent. Whole numbers in plain form end in ".0".
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1500.0, "1500.0"},
      {12.34, "12.34"},
      {1234.5, "1234.5"},
      {-2.5, "-2.5"},
      {0.5, "0.5"},
      {0.001234, "0.001234"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e21"},
      {1.234e33, "1.234e33"},
      {123456789012345680000.0, "123456789012345680000.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1.7976931348623157e308, "-1.7976931348623157e308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1765843200.123456, "1765843200.123456"},
      {1765843200.0, "1765843200.0"},
      {1765843200.5, "1765843200.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {10.3 - 10.1, "0.20000000000000107"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(c.value), c.text) << "value " << c.value;
  }
}

// JSON has no literal for NaN or the infinities, and the sign of an infinity is dropped too.
TEST(FloatFormat, NonFiniteIsNull) {
  EXPECT_EQ(text_of(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(text_of(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(text_of(-std::numeric_limits<double>::infinity()), "null");
}

TEST(FloatFormat, TextReadsBackAsTheSameValue) {
  // A spread of magnitudes, each checked for exact round trip through strtod.
  for (double value = 1e-300; value < 1e300; value *= 7.31) {
    // The neighbour towards zero differs in the last bit only, so a text with too few digits would
    // read back as the wrong double.
    for (double v : {value, -value, std::nextafter(value, 0.0)}) {
      std::string text = text_of(v);
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
      // Without a point or an exponent, a JSON reader could take the number for an integer.
      EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace zelk::core
