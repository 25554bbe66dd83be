/*
 * Counts lost documents by kind and decides when the counts are due for a log line. A loss goes
 * into a running total and an unreported count; add hands out the latter when that kind's limit
 * allows a line, take_unreported whatever the limit says. What is handed out is cleared here, so
 * the caller must pass it to log_losses or the log misses it.
 */
#include "output/queue/loss_account.h"

#include "logging/log.h"

namespace zelk::output {

using logging::kTargetOutput;
using logging::Level;

bool LineLimit::take(Clock::time_point now) noexcept {
  const Clock::rep at = now.time_since_epoch().count();
  const Clock::rep interval =
      std::chrono::duration_cast<Clock::duration>(kLossLineInterval).count();
  Clock::rep last = last_.load();
  for (;;) {
    // kNever is tested first, as subtracting the smallest value would overflow. After a line at
    // 100 s, 109 s is refused and 110 s passes.
    if (last != kNever && at - last < interval) return false;
    // A failed exchange reloads last, so the interval is checked again against another thread's
    // line.
    if (last_.compare_exchange_weak(last, at)) return true;
  }
}

bool LossCounts::any() const noexcept {
  for (const std::uint64_t count : documents) {
    if (count > 0) return true;
  }
  return false;
}

LossCounts LossAccount::add(LossKind kind, std::uint64_t documents,
                            Clock::time_point now) noexcept {
  LossCounts due;
  if (documents == 0) return due;
  total_[kind] += documents;
  unreported_[kind] += documents;
  if (limits_[static_cast<std::size_t>(kind)].take(now)) {
    due[kind] = unreported_[kind];
    unreported_[kind] = 0;
  }
  return due;
}

LossCounts LossAccount::take_unreported(Clock::time_point now) noexcept {
  LossCounts due = unreported_;
  for (std::size_t kind = 0; kind < kLossKinds; ++kind) {
    // Restarts the interval, so that the next add of this kind waits its turn.
    if (due.documents[kind] > 0) limits_[kind].mark(now);
  }
  unreported_ = {};
  return due;
}

void LossAccount::reset() noexcept {
  total_ = {};
  unreported_ = {};
  for (LineLimit& limit : limits_) limit.reset();
}

void log_losses(const LossCounts& counts, std::size_t bound_bytes) noexcept {
  if (const std::uint64_t bound = counts[LossKind::Bound]; bound > 0) {
    ZELK_LOG(Level::Warn, kTargetOutput, "Output queue is over its bound of ", bound_bytes,
             " bytes: dropped ", bound, " oldest documents");
  }
  if (const std::uint64_t failed = counts[LossKind::SecondFailure]; failed > 0) {
    ZELK_LOG(Level::Warn, kTargetOutput, "Dropped ", failed,
             " documents after their second failed exchange");
  }
  if (const std::uint64_t memory = counts[LossKind::Memory]; memory > 0) {
    ZELK_LOG(Level::Error, kTargetOutput, "Dropped ", memory, " documents for lack of memory");
  }
}

}  // namespace zelk::output
