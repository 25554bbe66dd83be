#include "core/document/json_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/document/document_writer.h"
#include "core/store/transaction_cache.h"

namespace zelk::core {
namespace {

// Gives each block anew, `slack` bytes past what is needed, filled with a
// byte the writer never writes; a block given up is filled with another and
// kept, so that a write through a stale cursor shows.
class MovingStorage final : public JsonStorage {
 public:
  static constexpr char kUnwritten = '\x01';
  static constexpr char kGivenUp = '\x02';

  explicit MovingStorage(std::size_t slack) : slack_(slack) {}

  Block grow(std::size_t used, std::size_t needed) override {
    EXPECT_GT(needed, capacity_) << "grown without need";
    EXPECT_GE(needed, used);
    const std::size_t capacity = needed + slack_;
    auto block = std::make_unique<char[]>(capacity);
    std::fill_n(block.get(), capacity, kUnwritten);
    if (!blocks_.empty()) {
      std::copy_n(blocks_.back().get(), used, block.get());
      std::fill_n(blocks_.back().get(), capacity_, kGivenUp);
    } else {
      EXPECT_EQ(used, 0u);
    }
    sizes_.push_back(capacity_);
    blocks_.push_back(std::move(block));
    capacity_ = capacity;
    return {blocks_.back().get(), capacity};
  }

  std::size_t blocks() const { return blocks_.size(); }

  // Whether every block given up still holds only kGivenUp.
  bool given_up_untouched() const {
    for (std::size_t i = 0; i + 1 < blocks_.size(); ++i) {
      const char* block = blocks_[i].get();
      if (!std::all_of(block, block + sizes_[i + 1], [](char c) { return c == kGivenUp; })) {
        return false;
      }
    }
    return true;
  }

 private:
  std::size_t slack_;
  std::size_t capacity_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::size_t> sizes_;  // sizes_[i + 1]: the size of blocks_[i]
};

// A transaction with every kind, escapes, non-ASCII text, many nodes and a
// text longer than the first blocks.
void record(TransactionCache& cache, std::uint64_t id, std::string_view accent) {
  cache.set_transaction(id, std::string("caf") + std::string(accent), "/p");
  cache.push_current(id, 1, 1765843200.25, {"root"});
  for (std::uint64_t n = 2; n < 200; n += 4) {
    cache.push_current(id, n, 1765843200.5 + static_cast<double>(n), {"f\t\"q\""});
    cache.push_current_database(id, n + 1, 1.0 / static_cast<double>(n),
                                {.database_product = "PostgreSQL",
                                 .database_name = "shop",
                                 .host = "db",
                                 .port = 5432,
                                 .operation = "SELECT",
                                 .target = "t",
                                 .sql = std::string(3000, 'q')});
    cache.pop_current(id, n + 1, 2.0);
    cache.push_current_external(
        id, n + 2, 3.0,
        {.host = "h", .port = 80, .library = "urllib3", .method = "GET", .path = "/x\n"});
    cache.pop_current(id, n + 2, 4.5e-7);
    cache.push_current_cache(id, n + 3, 5.0,
                             {.database_name = "0",
                              .host = "c",
                              .port = 6379,
                              .operation = "GET",
                              .database_product = "Redis"});
    cache.pop_current(id, n + 3, 6.0);
    cache.pop_current(id, n, 7.0);
  }
}

TEST(JsonBuffer, DocumentInBlocksOfAStorageIsTheDocumentInItsOwnMemory) {
  struct Case {
    std::size_t slack;
    std::string_view accent;
  };
  const Case cases[] = {{0, "e"}, {1, "e"}, {7, "\xc3\xa9"}, {4096, "e"}, {1 << 20, "\xc3\xa9"}};
  for (const Case& c : cases) {
    TransactionCache cache;
    record(cache, 1, c.accent);
    JsonBuffer own;
    ASSERT_TRUE(cache.dump_transaction(1, own));

    MovingStorage storage(c.slack);
    JsonBuffer out(storage);
    EXPECT_EQ(out.size(), 0u);  // no block before the first write
    EXPECT_EQ(storage.blocks(), 0u);
    ASSERT_TRUE(cache.dump_transaction(1, out));
    EXPECT_EQ(out.view(), own.view()) << "slack " << c.slack;
    EXPECT_EQ(out.ascii(), own.ascii()) << "slack " << c.slack;
    EXPECT_EQ(out.ascii(), c.accent == "e");
    EXPECT_TRUE(storage.given_up_untouched()) << "slack " << c.slack;
    EXPECT_GT(storage.blocks(), c.slack < 4096 ? 100u : 0u);  // it did grow, block by block

    // The next document starts again in the block it has.
    const std::size_t blocks = storage.blocks();
    cache.set_transaction(2, "small", "/");
    ASSERT_TRUE(cache.dump_transaction(2, out));
    EXPECT_EQ(out.view(), R"({"base_name":"small","nodes_stack":[],"trace_node_count":0,)"
                          R"("guid":")" +
                              cache.drop_transaction(2)->guid + R"(","path":"/"})");
    EXPECT_TRUE(out.ascii());
    EXPECT_EQ(storage.blocks(), blocks);
  }
}

}  // namespace
}  // namespace zelk::core
