// Empty node blocks kept ready, so that a push never waits for fresh pages.
//
// A block's memory is the kernel's to clear at its first touch: 2 MiB once
// per block, a cost that would land on the request's thread in the middle of
// a push. So blocks are made ready off that thread: a background thread (the
// maker) maps a block and faults its pages in before any carver needs it,
// and blocks whose records all came back wait here to be carved again
// instead of going back to the system.
//
// Memory stays bounded: at most kReserveSlots blocks wait here, and once no
// block was taken for kReserveIdleRelease the maker gives back all but
// kReadyBlocks of them. Without a maker (its thread could not start) a
// carver maps its own blocks, as it would anyway when the reserve is empty.
//
// Any thread may take or give a block. The reserve is a few atomic slots and
// the maker's wake-up word, so no lock is ever held across fork(): a child
// inherits whatever blocks were in the slots, and starts a maker of its own
// at its first request for one.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelk::core::block_reserve {

inline constexpr std::size_t kReserveSlots = 8;
inline constexpr std::size_t kReadyBlocks = 1;
inline constexpr std::chrono::seconds kReserveIdleRelease{10};

// An empty block of node_blocks::kBlockBytes, aligned to its size: a ready
// one when the reserve has one, else one mapped on this thread. Throws
// std::bad_alloc.
void* take();

// Asks the maker to have a block ready for the next take(); returns at once.
void prepare() noexcept;

// Keeps an empty block for a later take(), or gives it back to the system
// when the reserve is full.
void give(void* block) noexcept;

// Blocks waiting in the reserve now; for tests.
std::size_t waiting() noexcept;

}  // namespace zelk::core::block_reserve
