// OUTPUT_QUEUE: finished transaction documents waiting for the output workers.
//
// First in, first out. Appenders are Python threads inside drop_transaction;
// takers are output workers. An entry a worker has taken stays "in flight"
// until the worker settles it: acknowledged (gone), not sent or failed (back
// at the front, so nothing overtakes it; a second failed exchange discards
// it). The mutex is held only to place, remove or settle one entry, never
// while sending.
//
// A taken entry leaves its slot behind, empty, at the front of the deque
// (the first in_flight_ slots are those), so that settling puts an entry back
// into a slot that exists and never allocates: it runs in the worker's
// destructors, where an exception would end the process. Every document
// that leaves without its answer is counted (loss_account.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "output/queue/evicted_entries.h"
#include "output/queue/loss_account.h"
#include "output/queue/output_entry.h"

namespace zelk::output {

// A process whose output is never activated, or whose collector stays away,
// must not grow without end: past this much text held for sending (queued or
// in flight) the oldest queued documents go.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

// How one exchange of a taken entry ended.
enum class ExchangeOutcome {
  Acknowledged,  // the collector answered it
  NotSent,       // nothing of it was written: it goes back as it was
  Failed,        // written, or begun, and not answered
  Unwritable,    // its document could not be written: dropped, counted as failed
};

class OutputQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = Clock::time_point (*)();

  explicit OutputQueue(std::size_t max_bytes = kMaxQueuedBytes, NowFn now = &Clock::now);
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Places an entry at the back. When the bound would be passed, the oldest
  // queued entries are discarded until it fits (never one in flight); the
  // new entry is always kept. Discarded entries are freed off this thread
  // (EvictedEntries). Out of memory, the entry is counted as lost and
  // std::bad_alloc goes on to the caller; the queue is as it was.
  void append(OutputEntry entry);

  // Removes the front entry and holds it as in flight until settle(), which
  // every taken entry must get: its slot waits for it.
  std::optional<OutputEntry> take();

  // Ends the exchange of a taken entry. Allocates nothing.
  void settle(OutputEntry entry, ExchangeOutcome outcome) noexcept;

  // Logs every loss not reported yet (the end of a flush, the exit).
  void report_losses() noexcept;

  // Documents discarded because of the bound since the queue was made.
  std::uint64_t dropped_total() const;
  // Documents discarded after kMaxExchanges failed exchanges, or because
  // their document could not be written.
  std::uint64_t failed_total() const;
  // Documents lost of one kind since the queue was made.
  std::uint64_t lost_total(LossKind kind) const;
  // Bytes of the entries queued or in flight, as the bound counts them.
  std::size_t held_bytes() const;
  // Nothing queued and nothing in flight.
  bool idle() const;
  // Documents queued or in flight: what is still to be delivered.
  std::size_t held_documents() const;
  // Documents queued, not yet taken.
  std::size_t queued_documents() const;

  // Fork handlers (process.cpp): the locks are held across fork(), so that
  // a child never inherits them held by a worker thread. A child starts
  // with nothing queued: what was queued is the parent's to send.
  void lock_for_fork();
  void unlock_after_fork();
  void reset_in_child() noexcept;

 private:
  bool idle_locked() const noexcept { return entries_.empty(); }
  // Drops the oldest queued entries until the one just placed at the back,
  // of `bytes`, fits the bound, and counts it in held_bytes_.
  LossCounts make_room_locked(std::size_t bytes, std::vector<OutputEntry>& dropped) noexcept;
  // Counts a loss under the mutex; returns the line due now, to log after it.
  LossCounts lose_locked(LossKind kind, std::uint64_t documents) noexcept {
    return losses_.add(kind, documents, now_());
  }

  mutable std::mutex mutex_;
  // The first in_flight_ slots are the empty ones of entries in flight.
  std::deque<OutputEntry> entries_;
  std::size_t held_bytes_ = 0;
  std::size_t in_flight_ = 0;
  const std::size_t max_bytes_;
  const NowFn now_;
  LossAccount losses_;
  // Declared last: destroyed first, while the rest is still whole.
  EvictedEntries evicted_;
};

// The process-wide queue, created on first use and never destroyed:
// detached workers use it while the process exits.
OutputQueue& output_queue();

}  // namespace zelk::output
