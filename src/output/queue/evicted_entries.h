// Frees the entries the queue's bound dropped, off the request's thread.
//
// Dropping an entry frees its whole transaction, which for a large tree
// takes far longer than the rest of drop_transaction; and the queue sits at
// its bound exactly when the collector is down. So the queue hands dropped
// entries over here and one background thread, started at the first
// hand-over, frees them. Memory stays bounded: past kMaxPendingBytes, or
// when the thread cannot start, the caller frees what it hands over itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "output/queue/output_entry.h"

namespace zelk::output {

inline constexpr std::size_t kMaxPendingEvictedBytes = std::size_t{16} << 20;
// The thread is woken once this much waits, not at each hand-over: a wake-up
// costs the dropping thread a system call. Less waits at most kEvictedFreeDelay.
// Small enough that what it frees fits the node pool's free lists (a few
// thousand records of a kind): freed more rarely, in larger heaps, most of
// the records would go past the pool while pushes carve fresh ones.
inline constexpr std::size_t kEvictedWakeBytes = std::size_t{256} << 10;
inline constexpr std::chrono::seconds kEvictedFreeDelay{1};

class EvictedEntries {
 public:
  EvictedEntries() = default;
  EvictedEntries(const EvictedEntries&) = delete;
  EvictedEntries& operator=(const EvictedEntries&) = delete;
  // Frees what is pending and ends the thread.
  ~EvictedEntries();

  // Takes the entries (emptying `entries`) to be freed on the background
  // thread. Call without holding the queue's mutex.
  void hand_over(std::vector<OutputEntry>& entries);

  // Entries handed over and not freed yet; for tests.
  std::size_t pending() const;

  // Fork handlers of the process's queue: the lock is held across fork(); a
  // child has no background thread and frees its copy of what was pending.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  void reset_in_child() noexcept;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OutputEntry> pending_;
  std::size_t pending_bytes_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zelk::output
