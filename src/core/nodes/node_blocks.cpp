#include "core/nodes/node_blocks.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "core/nodes/block_reserve.h"

#ifdef ZELK_NODE_BLOCKS_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace zelk::core::node_blocks {

namespace {

void poison(const void* at, std::size_t size) noexcept {
#ifdef ZELK_NODE_BLOCKS_ASAN
  ASAN_POISON_MEMORY_REGION(at, size);
#else
  (void)at;
  (void)size;
#endif
}

void unpoison(const void* at, std::size_t size) noexcept {
#ifdef ZELK_NODE_BLOCKS_ASAN
  ASAN_UNPOISON_MEMORY_REGION(at, size);
#else
  (void)at;
  (void)size;
#endif
}

}  // namespace

// Sits at the start of each block; blocks are aligned to their size, so a
// record finds its head by masking its address.
struct alignas(kRecordAlignment) BlockHead {
  // Bytes not yet released, counting those not carved yet: zero only once
  // the block's carver has left it and every record carved from it came back.
  std::atomic<std::size_t> outstanding{kBlockBytes - sizeof(BlockHead)};
};

namespace {

BlockHead* head_of(const void* record) noexcept {
  return reinterpret_cast<BlockHead*>(  // NOLINT(performance-no-int-to-ptr)
      reinterpret_cast<std::uintptr_t>(record) & ~(std::uintptr_t{kBlockBytes} - 1));
}

void give_up_block(BlockHead* head) noexcept {
  unpoison(head, kBlockBytes);
  head->~BlockHead();
  block_reserve::give(head);
}

void drop_bytes(BlockHead* head, std::size_t bytes) noexcept {
  if (bytes == 0) return;
  if (head->outstanding.fetch_sub(bytes, std::memory_order_acq_rel) == bytes) give_up_block(head);
}

}  // namespace

Carver::~Carver() {
  retire_block();
}

void Carver::retire_block() noexcept {
  if (!head_) return;
  // What was never carved counts as released.
  drop_bytes(head_, static_cast<std::size_t>(block_end_ - next_));
  head_ = nullptr;
  next_ = end_ = block_end_ = nullptr;
}

void* Carver::carve_slow(std::size_t bytes) {
  if (end_ != block_end_) {
    // Past the block's middle: the next block is made ready while this one
    // lasts.
    end_ = block_end_;
    block_reserve::prepare();
    if (static_cast<std::size_t>(end_ - next_) >= bytes) return carve(bytes);
  }
  void* block = block_reserve::take();
  retire_block();
  head_ = ::new (block) BlockHead;
  next_ = reinterpret_cast<char*>(head_) + sizeof(BlockHead);
  block_end_ = reinterpret_cast<char*>(head_) + kBlockBytes;
  end_ = reinterpret_cast<char*>(head_) + kBlockBytes / 2;
  poison(next_, static_cast<std::size_t>(block_end_ - next_));
  char* record = next_;
  next_ += bytes;
  mark_carved(record, bytes);
  return record;
}

void release(void* record, std::size_t size) noexcept {
  const std::size_t bytes = Carver::rounded(size);
  poison(record, bytes);
  drop_bytes(head_of(record), bytes);
}

#ifdef ZELK_NODE_BLOCKS_ASAN
void Carver::mark_carved(void* record, std::size_t bytes) noexcept {
  unpoison(record, bytes);
}
#endif

}  // namespace zelk::core::node_blocks
