// Empty node blocks kept ready, so that a push never waits for fresh pages.
//
// A block's memory is the kernel's to clear at its first touch: 2 MiB once
// per block, a cost that would land on the request's thread in the middle of
// a push. So blocks are made ready off that thread: when a carver passes the
// middle of its block, prepare() maps the next one (a few system calls, no
// page touched) and a background thread (the maker) faults its pages in,
// running only on a core that nothing else wants; blocks whose records all
// came back wait here to be carved again instead of going back to the
// system. A block the maker has not reached by the time it is needed is
// taken as it is, its pages faulting in as records are carved.
//
// Memory stays bounded: at most kReserveSlots blocks wait here, and once no
// block was asked for during kReserveIdleRelease the maker gives back all
// but kReadyBlocks of them. Without a maker (its thread could not start) a
// carver maps its own blocks, as it would anyway when the reserve is empty.
//
// Any thread may take or give a block. The reserve is a few atomic slots and
// the maker's wake-up word, so no lock is ever held across fork(): a child
// inherits whatever blocks were in the slots, and starts a maker of its own
// at its first request for one. The maker maps nothing (but to give blocks
// back): it never holds the memory map lock that a request's thread needs.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelk::core::block_reserve {

inline constexpr std::size_t kReserveSlots = 8;
inline constexpr std::size_t kReadyBlocks = 1;
inline constexpr std::chrono::seconds kReserveIdleRelease{10};

// An empty block of node_blocks::kBlockBytes, aligned to its size: a ready
// one when the reserve has one, else the one prepare() mapped, else one
// mapped now. Throws std::bad_alloc.
void* take();

// Maps a block for the maker to fault in, unless one waits already, and
// wakes the maker; returns without waiting for it.
void prepare() noexcept;

// Keeps an empty block for a later take(), or gives it back to the system
// when the reserve is full.
void give(void* block) noexcept;

// Blocks waiting in the reserve now; for tests.
std::size_t waiting() noexcept;

// fork()'s step in the child: the maker was the parent's thread, so the
// child's first prepare() starts one of its own. The module registers it
// (init/process_hooks.h).
void forget_maker_in_child() noexcept;

}  // namespace zelk::core::block_reserve
