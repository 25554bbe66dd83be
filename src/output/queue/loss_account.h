// The account of documents lost: every document that leaves the queue
// without its answer is counted here by why, and the counts reach the log.
//
// While losses go on, each kind has at most one line every
// kLossLineInterval; what is not reported yet is reported at the end of a
// flush and at exit. So the counts in the lines add up to the documents lost.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace zelk::output {

inline constexpr std::chrono::seconds kLossLineInterval{10};

enum class LossKind : std::size_t {
  Bound,          // the oldest queued documents, dropped for a new one to fit the bound
  SecondFailure,  // dropped after its second failed exchange
  Memory,         // not written, or not queued, for lack of memory
};
inline constexpr std::size_t kLossKinds = 3;

// One line at most every kLossLineInterval. Lock-free, so that a forked
// child never inherits it held.
class LineLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // True, and the line counted as written at `now`, when none was written
  // in the interval before it.
  bool take(Clock::time_point now) noexcept;
  // A line written at `now` whatever the limit said (the rest at a flush's end).
  void mark(Clock::time_point now) noexcept { last_.store(now.time_since_epoch().count()); }
  void reset() noexcept { last_.store(kNever); }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> last_{kNever};
};

// Documents lost by kind.
struct LossCounts {
  std::array<std::uint64_t, kLossKinds> documents{};

  std::uint64_t& operator[](LossKind kind) noexcept {
    return documents[static_cast<std::size_t>(kind)];
  }
  std::uint64_t operator[](LossKind kind) const noexcept {
    return documents[static_cast<std::size_t>(kind)];
  }
  bool any() const noexcept;
};

// Not thread-safe: the queue keeps it under its mutex, and logs what it
// hands out after letting the mutex go.
class LossAccount {
 public:
  using Clock = LineLimit::Clock;

  // Counts `documents` lost of `kind`; returns what its line reports now
  // (none when a line of that kind was written less than the interval ago).
  LossCounts add(LossKind kind, std::uint64_t documents, Clock::time_point now) noexcept;
  // Everything not reported yet, taken for a line now.
  LossCounts take_unreported(Clock::time_point now) noexcept;
  // Documents lost of `kind` since the account began.
  std::uint64_t total(LossKind kind) const noexcept { return total_[kind]; }
  void reset() noexcept;

 private:
  LossCounts total_;
  LossCounts unreported_;
  std::array<LineLimit, kLossKinds> limits_;
};

// One line for each kind with documents in `counts`; `bound_bytes` is the
// queue's bound, which the bound's line names.
void log_losses(const LossCounts& counts, std::size_t bound_bytes) noexcept;

}  // namespace zelk::output
