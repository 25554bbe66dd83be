// Asking for the cache lines of memory about to be written.
//
// Records come back to the pool from the thread that freed them, and fresh
// ones from the thread that faulted their block in: either way their lines
// sit in another core's cache. A plain prefetch brings a line over shared,
// and the first store to it then waits for a second trip, to take the line
// from the other core: on a machine whose cores are far apart that wait is
// longer than a push. A prefetch for writing takes the line at once.
// x86 has one (PREFETCHW) only where CPUID says so, so it is chosen at run
// time; ARM's write prefetch is part of the base instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk::core {

inline constexpr std::size_t kCacheLine = 64;

#if defined(__x86_64__) || defined(__i386__)
// Whether this processor has PREFETCHW; set once, when the library is loaded.
extern const bool processor_has_prefetchw;
#endif

// Asks for every line of [at, at + bytes) for writing. Never faults: any
// address may be given, a stale one included.
inline void prefetch_for_write(const void* at, std::size_t bytes) noexcept {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t first = start & ~std::uintptr_t{kCacheLine - 1};
  const std::uintptr_t end = start + bytes;
#if defined(__x86_64__) || defined(__i386__)
  if (processor_has_prefetchw) {
    for (std::uintptr_t line = first; line < end; line += kCacheLine) {
      asm volatile("prefetchw (%0)" : : "r"(line));
    }
    return;
  }
#endif
  for (std::uintptr_t line = first; line < end; line += kCacheLine) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a line's address, only prefetched
    __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
  }
}

}  // namespace zelk::core
