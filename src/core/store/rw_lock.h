// The transaction cache's reader-writer lock.
//
// Every module call takes it once, so it is practically never contended: the
// uncontended path is one atomic read-modify-write to lock and, for a writer,
// one store to unlock. Waiters spin, then yield.
//
// `state_` holds the writer bit or the count of readers. Nobody changes it
// while the writer bit is set (readers enter only by a compare-exchange from a
// state without it), which is what lets the writer unlock with a plain store.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zelk::core {

class RwLock {
 public:
  void lock() noexcept {
    std::uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lock_slow();
    }
    writer_.store(current_thread(), std::memory_order_relaxed);
  }
  void unlock() noexcept {
    writer_.store(0, std::memory_order_relaxed);
    state_.store(0, std::memory_order_release);
  }

  void lock_shared() noexcept {
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    if ((seen & kWriter) || !state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                                          std::memory_order_relaxed)) {
      lock_shared_slow();
    }
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;

  // A value unique to the calling thread, never 0: the thread pointer is one
  // register read, where pthread_self() is a call.
  static std::uintptr_t current_thread() noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
    return static_cast<std::uintptr_t>(pthread_self());
#endif
  }

  void lock_slow() noexcept;
  void lock_shared_slow() noexcept;
  [[noreturn]] void fail_reentered() noexcept;

  std::atomic<std::uint32_t> state_{0};
  std::atomic<std::uintptr_t> writer_{0};  // for the re-entry diagnostic only
};

}  // namespace zelk::core
