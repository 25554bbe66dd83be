/*
 * Checks that estimate_document_bytes comes close to the size write_document really produces. Each
 * case builds one transaction in a fresh TransactionCache, takes it out with drop_transaction,
 * then writes and estimates that same object, so both figures describe one tree. The case table
 * varies the number of nodes and the length of their texts.
 */
#include "core/document/document_size.h"

#include <gtest/gtest.h>

#include <string>

#include "core/document/document_writer.h"
#include "core/store/transaction_cache.h"

namespace zelk::core {
namespace {

// The estimate stands in for the document's size in the output queue's
// bound until the worker writes it: it must be near the real size for
// ordinary trees of every kind, open nodes included.
TEST(DocumentSize, EstimateIsNearTheWrittenSize) {
  struct Case {
    const char* name;
    // -1 leaves out the root as well; 0 gives the root alone.
    int children;
    std::size_t text_size;
  };
  const Case cases[] = {
      {"no nodes", -1, 0},
      {"root only", 0, 10},
      {"short texts", 200, 12},
      {"long texts", 200, 2000},
  };
  for (const Case& c : cases) {
    TransactionCache cache;
    const std::string text(c.text_size, 'x');
    cache.set_transaction(1, "GET /" + text, "/" + text);
    if (c.children >= 0) cache.push_current(1, 140'000'000'000'000, 1765000000.25, {text});
    for (int i = 0; i < c.children; ++i) {
      const auto node_id = static_cast<std::uint64_t>(140'000'000'000'001 + i);
      // Doubles of this magnitude lie about 2.4e-7 apart, so computed durations get long fractions
      // that the estimate has to allow for.
      const double start = 1765000000.5 + i * 0.001;
      switch (i % 4) {
        case 0:
          cache.push_current(1, node_id, start, {text});
          break;
        case 1:
          cache.push_current_external(
              1, node_id, start,
              {.host = text, .port = 8443, .library = "urllib", .method = "GET", .path = text});
          break;
        case 2:
          cache.push_current_database(1, node_id, start,
                                      {.database_product = "PostgreSQL",
                                       .database_name = "shop",
                                       .operation = "SELECT",
                                       .target = "books",
                                       .sql = text});
          break;
        default:
          cache.push_current_cache(1, node_id, start,
                                   {.database_name = "0",
                                    .host = "cache",
                                    .port = 6379,
                                    .operation = "GET",
                                    .database_product = "Redis"});
      }
      // Later nodes are nested under the latest open one: i = 9, 19, ... 199 stay open, 20 of the
      // 200, besides the root.
      if (i % 10 != 9) cache.pop_current(1, node_id, start + 0.000123);  // some stay open
    }
    std::unique_ptr<Transaction> ended = cache.drop_transaction(1);
    ASSERT_NE(ended, nullptr);
    JsonBuffer out;
    write_document(*ended, out);
    const double written = static_cast<double>(out.size());
    const double estimated = static_cast<double>(estimate_document_bytes(*ended));
    // The bounds are the same ratio either way, as 1 / 0.8 = 1.25: for 1000 bytes written, the
    // estimate must lie between 800 and 1250.
    EXPECT_GT(estimated, written * 0.8) << c.name;
    EXPECT_LT(estimated, written * 1.25) << c.name;
  }
}

}  // namespace
}  // namespace zelk::core
