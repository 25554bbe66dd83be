// OUTPUT_QUEUE: finished transaction documents waiting for the output workers.
//
// First in, first out. Appenders are Python threads inside drop_transaction;
// takers are output workers. An entry a worker has taken stays "in flight"
// until the worker settles it: acknowledged (gone), not sent or failed (back
// at the front, so nothing overtakes it; a second failed exchange discards
// it). The mutex is held only to place, remove or settle one entry, never
// while sending.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "output/queue/evicted_entries.h"
#include "output/queue/output_entry.h"

namespace zelk::output {

// A process whose output is never activated, or whose collector stays away,
// must not grow without end: past this much text held for sending (queued or
// in flight) the oldest queued documents go.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;
inline constexpr std::chrono::seconds kDropWarningInterval{10};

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
  // (EvictedEntries).
  void append(OutputEntry entry);
  // The same for a finished document.
  void append(std::string document) { append(OutputEntry(std::move(document))); }

  // Removes the front entry and holds it as in flight until settle().
  std::optional<OutputEntry> take();

  // Ends the exchange of a taken entry.
  void settle(OutputEntry entry, ExchangeOutcome outcome);

  // Documents discarded because of the bound since the queue was made.
  std::uint64_t dropped_total() const;
  // Documents discarded after kMaxExchanges failed exchanges, or because
  // their document could not be written.
  std::uint64_t failed_total() const;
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
  bool idle_locked() const noexcept { return entries_.empty() && in_flight_ == 0; }

  mutable std::mutex mutex_;
  std::deque<OutputEntry> entries_;
  std::size_t held_bytes_ = 0;
  std::size_t in_flight_ = 0;
  const std::size_t max_bytes_;
  const NowFn now_;
  std::uint64_t dropped_total_ = 0;
  std::uint64_t dropped_unreported_ = 0;
  std::uint64_t failed_total_ = 0;
  std::optional<Clock::time_point> last_warning_;
  // Declared last: destroyed first, while the rest is still whole.
  EvictedEntries evicted_;
};

// The process-wide queue, created on first use and never destroyed
// (process.cpp).
OutputQueue& output_queue();

}  // namespace zelk::output
