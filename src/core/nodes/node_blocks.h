// Memory for trace node records, carved from large blocks.
//
// A push whose pool has nothing to recycle needs a new record, and in a
// process whose documents wait in the queue (no worker yet, or a collector
// that is down) every push does. Carving the record from a block is a pointer
// bump; a block is 2 MiB, aligned and advised for a transparent huge page.
// Blocks come from block_reserve.h, made ready on a background thread: their
// pages are faulted in there (the larger share of a fresh record's cost is
// the kernel's clearing of its page), and a carver asks for its next block
// when it passes the middle of the one it carves from.
//
// One Carver per pool, used only by the holder of the pool's lock. A record
// is released on any thread. A block is given up once every record carved
// from it was released, and goes back to the reserve, which keeps a few
// empty blocks and gives the rest back to the system. A released record's
// bytes are not reused before then, so the memory held is bounded by the
// blocks that still hold a live record and the reserve's few; the pool's
// free lists are capped, which bounds the blocks its kept records pin.
//
// Under AddressSanitizer every byte that is not a live record is poisoned:
// the part of a block not carved yet and released records, so a use after
// release still reports. Records waiting on the pool's free lists stay
// readable: they keep their texts' heap buffers, and LeakSanitizer does not
// look for pointers in poisoned memory, so it would report those buffers as
// leaked.
#pragma once

#include <cstddef>

#include "core/nodes/write_prefetch.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELK_NODE_BLOCKS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ZELK_NODE_BLOCKS_ASAN)
#define ZELK_NODE_BLOCKS_ASAN 1
#endif

namespace zelk::core::node_blocks {

inline constexpr std::size_t kRecordAlignment = 16;
inline constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
inline constexpr std::size_t kPrefetchAhead = 512;  // a few records

struct BlockHead;

class Carver {
 public:
  Carver() = default;
  Carver(const Carver&) = delete;
  Carver& operator=(const Carver&) = delete;
  ~Carver();

  // A record of `size` bytes (far below kBlockBytes). Throws std::bad_alloc.
  void* carve(std::size_t size) {
    const std::size_t bytes = rounded(size);
    if (static_cast<std::size_t>(end_ - next_) < bytes) return carve_slow(bytes);
    char* record = next_;
    next_ += bytes;
    // Fresh memory is out of the cache (the kernel cleared the whole block
    // at its first touch): ask for the lines of a record a few pushes ahead,
    // as many bytes as this one takes, so that no line is left out.
    prefetch_for_write(next_ + kPrefetchAhead, bytes);
    mark_carved(record, bytes);
    return record;
  }

  static constexpr std::size_t rounded(std::size_t size) noexcept {
    return (size + kRecordAlignment - 1) & ~(kRecordAlignment - 1);
  }

 private:
  // A record from past the block's middle, or from the next block.
  void* carve_slow(std::size_t bytes);
  void retire_block() noexcept;
#ifdef ZELK_NODE_BLOCKS_ASAN
  static void mark_carved(void* record, std::size_t bytes) noexcept;
#else
  static void mark_carved(void*, std::size_t) noexcept {}
#endif

  BlockHead* head_ = nullptr;
  char* next_ = nullptr;
  // Where the fast path stops: the block's middle until it is passed, at
  // which the next block is asked for, then the block's end.
  char* end_ = nullptr;
  char* block_end_ = nullptr;
};

// Gives back a carved record of `size` bytes whose object was destroyed; any thread.
void release(void* record, std::size_t size) noexcept;

}  // namespace zelk::core::node_blocks
