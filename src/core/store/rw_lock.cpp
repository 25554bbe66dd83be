#include "core/store/rw_lock.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>

namespace zelk::core {

namespace {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Short spins first (a holder is inside a few hundred nanoseconds of work),
// then give the core away.
void back_off(unsigned& spins) noexcept {
  if (++spins < 64) {
    cpu_relax();
  } else {
    sched_yield();
  }
}

}  // namespace

void RwLock::fail_reentered() noexcept {
  (void)std::fputs("zelkagent_core: fatal: transaction cache lock re-entered by its holder\n",
                   stderr);
  std::abort();
}

void RwLock::lock_slow() noexcept {
  unsigned spins = 0;
  for (;;) {
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    if (seen == 0 && state_.compare_exchange_weak(seen, kWriter, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
      return;
    }
    // Waiting on ourselves would hang the host forever; stop loudly instead.
    if ((seen & kWriter) && writer_.load(std::memory_order_relaxed) == current_thread())
      fail_reentered();
    back_off(spins);
  }
}

void RwLock::lock_shared_slow() noexcept {
  unsigned spins = 0;
  for (;;) {
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    if (!(seen & kWriter)) {
      if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (writer_.load(std::memory_order_relaxed) == current_thread()) fail_reentered();
    back_off(spins);
  }
}

}  // namespace zelk::core
