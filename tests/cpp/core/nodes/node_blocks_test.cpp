#include "core/nodes/node_blocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "core/nodes/block_reserve.h"

namespace zelk::core::node_blocks {
namespace {

constexpr std::size_t kRecord = 112;  // not a divisor of the block: the tail stays uncarved

// Carves records of one size until `count` have come from the block that the
// first one came from; returns them all (the last one from a new block).
std::vector<void*> carve_past_one_block(Carver& carver, std::size_t size) {
  std::vector<void*> records{carver.carve(size)};
  const auto block = reinterpret_cast<std::uintptr_t>(records[0]) & ~(kBlockBytes - 1);
  while ((reinterpret_cast<std::uintptr_t>(records.back()) & ~(kBlockBytes - 1)) == block) {
    records.push_back(carver.carve(size));
  }
  return records;
}

// Records are aligned, disjoint, and many to a block; a block whose records
// all came back (its carver having moved on) is carved from again, not
// given back to the system.
TEST(NodeBlocks, AnEmptiedBlockIsCarvedAgain) {
  Carver carver;
  std::vector<void*> records = carve_past_one_block(carver, kRecord);
  ASSERT_GT(records.size(), 1000u);
  std::set<std::uintptr_t> starts;
  for (void* r : records) {
    auto at = reinterpret_cast<std::uintptr_t>(r);
    EXPECT_EQ(at % kRecordAlignment, 0u);
    starts.insert(at);
  }
  EXPECT_EQ(starts.size(), records.size());
  EXPECT_EQ(static_cast<char*>(records[1]) - static_cast<char*>(records[0]),
            static_cast<std::ptrdiff_t>(Carver::rounded(kRecord)));

  void* first_block = records.front();
  void* in_second = records.back();
  records.pop_back();
  // All but one back: the block stays (a live record pins it).
  for (std::size_t i = 1; i < records.size(); ++i) release(records[i], kRecord);
  std::vector<void*> more = carve_past_one_block(carver, kRecord);
  EXPECT_NE(reinterpret_cast<std::uintptr_t>(more.back()) & ~(kBlockBytes - 1),
            reinterpret_cast<std::uintptr_t>(first_block) & ~(kBlockBytes - 1));
  // The last one back: the block is empty and waits in the reserve, among
  // its few blocks (one may be the maker's), for the carver to reach it.
  release(records[0], kRecord);
  std::vector<std::vector<void*>> later;
  bool reused = false;
  for (std::size_t i = 0; i <= block_reserve::kReserveSlots && !reused; ++i) {
    later.push_back(carve_past_one_block(carver, kRecord));
    reused = (reinterpret_cast<std::uintptr_t>(later.back().back()) & ~(kBlockBytes - 1)) ==
             (reinterpret_cast<std::uintptr_t>(first_block) & ~(kBlockBytes - 1));
  }
  EXPECT_TRUE(reused);
  for (void* r : more) release(r, kRecord);
  for (const auto& list : later) {
    for (void* r : list) release(r, kRecord);
  }
  release(in_second, kRecord);
}

#ifdef ZELK_NODE_BLOCKS_ASAN
// A record is off limits once released, though the allocator keeps its
// memory. (Records waiting on the pool's free lists stay readable: they keep
// their texts' buffers, which LeakSanitizer must be able to see.)
TEST(NodeBlocksDeathTest, UseAfterReleaseStillReports) {
  EXPECT_DEATH(
      {
        Carver carver;
        auto* record = static_cast<char*>(carver.carve(kRecord));
        release(record, kRecord);
        *static_cast<volatile char*>(record + 8) = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace zelk::core::node_blocks
