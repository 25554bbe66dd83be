#include "core/node_blocks.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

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

// The one empty block kept for reuse, so that a pool whose records come and
// go around a block's edge does not map and unmap a block each time.
std::atomic<void*> spare{nullptr};

void* new_block() {
  if (void* block = spare.exchange(nullptr, std::memory_order_acquire)) return block;
  void* block = std::aligned_alloc(kBlockBytes, kBlockBytes);
  if (!block) throw std::bad_alloc();
  // Where transparent huge pages are on "madvise", this asks for one; elsewhere
  // it changes nothing and the pages fault in as records are carved.
  (void)::madvise(block, kBlockBytes, MADV_HUGEPAGE);
  return block;
}

void give_up_block(BlockHead* head) noexcept {
  unpoison(head, kBlockBytes);
  head->~BlockHead();
  void* expected = nullptr;
  if (spare.compare_exchange_strong(expected, head, std::memory_order_release)) return;
  std::free(head);  // NOLINT(cppcoreguidelines-no-malloc): paired with aligned_alloc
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
  drop_bytes(head_, static_cast<std::size_t>(end_ - next_));
  head_ = nullptr;
  next_ = end_ = nullptr;
}

void* Carver::carve_from_new_block(std::size_t bytes) {
  void* block = new_block();
  retire_block();
  head_ = ::new (block) BlockHead;
  next_ = reinterpret_cast<char*>(head_) + sizeof(BlockHead);
  end_ = reinterpret_cast<char*>(head_) + kBlockBytes;
  poison(next_, static_cast<std::size_t>(end_ - next_));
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
