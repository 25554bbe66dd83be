// OUTPUT_QUEUE: finished transaction documents waiting for the output worker.
//
// First in, first out. Appenders are Python threads inside drop_transaction
// (holding the cache lock); takers are output workers. The mutex is held only
// to place or remove one entry, never while sending.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace zelk::output {

// A process whose output is never activated, or whose collector stays away,
// must not grow without end: past this much queued text the oldest documents go.
inline constexpr std::size_t kMaxQueuedBytes = 64u * 1024u * 1024u;
inline constexpr std::chrono::seconds kDropWarningInterval{10};

class OutputQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = Clock::time_point (*)();

  explicit OutputQueue(std::size_t max_bytes = kMaxQueuedBytes, NowFn now = &Clock::now);

  // Places a document at the back. When the bound would be passed, the oldest
  // entries are discarded until it fits; the new entry is always kept.
  void append(std::string document);

  // Removes and returns the front entry, or nullopt when the queue is empty.
  std::optional<std::string> take();

  // Documents discarded because of the bound since the queue was made.
  std::uint64_t dropped_total() const;

 private:
  friend OutputQueue& output_queue();

  mutable std::mutex mutex_;
  std::deque<std::string> entries_;
  std::size_t queued_bytes_ = 0;
  const std::size_t max_bytes_;
  const NowFn now_;
  std::uint64_t dropped_total_ = 0;
  std::uint64_t dropped_unreported_ = 0;
  std::optional<Clock::time_point> last_warning_;
};

// The process-wide queue, created on first use and never destroyed.
OutputQueue& output_queue();

}  // namespace zelk::output
