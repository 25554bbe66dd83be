#include "output/queue/evicted_entries.h"

#include <new>
#include <system_error>

#include "output/life/worker_scheduling.h"
#include "output/life/worker_signals.h"

namespace zelk::output {

EvictedEntries::~EvictedEntries() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EvictedEntries::hand_over(std::vector<OutputEntry>& entries) {
  if (entries.empty()) return;
  std::size_t bytes = 0;
  for (const OutputEntry& entry : entries) bytes += entry.bytes();
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!started_) {
      started_ = true;
      try {
        ThreadsStartWithSignalsBlocked blocked;
        thread_ = std::thread([this] {
          WakeScheduling::wait_turn_on_wake();  // woken by a request's thread, often on its core
          run();
        });
      } catch (const std::system_error&) {
        // No thread: entries are freed by whoever hands them over.
      }
    }
    if (thread_.joinable() && pending_bytes_ + bytes <= kMaxPendingEvictedBytes) {
      try {
        pending_.reserve(pending_.size() + entries.size());
        // The thread learns of a first entry (to time its delay), then
        // of enough bytes to free at once.
        const bool was_empty = pending_.empty();
        const bool was_below = pending_bytes_ < kEvictedWakeBytes;
        for (OutputEntry& entry : entries) pending_.push_back(std::move(entry));
        pending_bytes_ += bytes;
        wake = was_empty || (was_below && pending_bytes_ >= kEvictedWakeBytes);
        entries.clear();
      } catch (const std::bad_alloc&) {
        // Whatever did not move is freed below, here.
      }
    }
  }
  if (wake) changed_.notify_one();
  entries.clear();  // what the thread could not take: freed on this thread
}

std::size_t EvictedEntries::pending() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return pending_.size();
}

void EvictedEntries::run() {
  std::vector<OutputEntry> taken;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      changed_.wait_for(lock, kEvictedFreeDelay,
                        [&] { return stopping_ || pending_bytes_ >= kEvictedWakeBytes; });
      if (stopping_ && pending_.empty()) return;
      taken.swap(pending_);
      pending_bytes_ = 0;
    }
    taken.clear();  // the transactions' nodes go back to the store's pool
  }
}

void EvictedEntries::reset_in_child() noexcept {
  // The thread does not exist here: forget it without joining, as the
  // condition variable may count it as a waiter.
  ::new (static_cast<void*>(&thread_)) std::thread;
  ::new (static_cast<void*>(&changed_)) std::condition_variable;
  started_ = false;
  stopping_ = false;
  pending_.clear();
  pending_bytes_ = 0;
  mutex_.unlock();
}

}  // namespace zelk::output
