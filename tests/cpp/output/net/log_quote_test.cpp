/*
 * Compares quote_for_log with a table of raw texts and their quoted forms.
 */
#include "output/net/log_quote.h"

#include <gtest/gtest.h>

namespace zelk::output {
namespace {

TEST(QuoteForLog, EscapesQuotesBackslashesAndControlBytesOnly) {
  // The NUL row gives its length, 3 + 1 + 4 + 1 = 9 bytes, because a view made from the bare
  // literal would end at the NUL.
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"{\"a\":1}\r\n", R"("{\"a\":1}\r\n")"},
      {"back\\slash\ttab", R"("back\\slash\ttab")"},
      {std::string_view("nul\0bell\x07", 9), R"("nul\0bell\u{7}")"},
      {"esc\x1b del\x7f", R"("esc\u{1b} del\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 as it is
  };
  for (const auto& row : cases) {
    EXPECT_EQ(quote_for_log(row.text), row.quoted);
  }
}

}  // namespace
}  // namespace zelk::output
