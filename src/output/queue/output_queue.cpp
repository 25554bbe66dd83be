#include "output/queue/output_queue.h"

#include <new>

namespace zelk::output {

OutputQueue& output_queue() {
  static OutputQueue* const made = new OutputQueue();
  return *made;
}

OutputQueue::OutputQueue(std::size_t max_bytes, NowFn now) : max_bytes_(max_bytes), now_(now) {}

void OutputQueue::append(OutputEntry entry) {
  const std::size_t bytes = entry.bytes();
  std::vector<OutputEntry> dropped;
  LossCounts due;
  bool queued = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // What can fail comes first, before anything is counted or moved.
    try {
      entries_.push_back(std::move(entry));
      queued = true;
    } catch (const std::bad_alloc&) {
      due = lose_locked(LossKind::Memory, 1);
    }
    if (queued) due = make_room_locked(bytes, dropped);
  }
  // Freed neither under the mutex nor, as a rule, on this thread.
  evicted_.hand_over(dropped);
  log_losses(due, max_bytes_);
  // The entry is freed on the way out; the caller learns of the failure.
  if (!queued) throw std::bad_alloc();
}

LossCounts OutputQueue::make_room_locked(std::size_t bytes,
                                         std::vector<OutputEntry>& dropped) noexcept {
  // The oldest queued entries that must go for the new one (at the back) to
  // fit. In-flight entries count toward the bound but are never dropped: the
  // one being sent stays.
  std::size_t drop_count = 0;
  std::size_t drop_bytes = 0;
  for (std::size_t at = in_flight_;
       at + 1 < entries_.size() && held_bytes_ - drop_bytes + bytes > max_bytes_; ++at) {
    drop_bytes += entries_[at].bytes();
    ++drop_count;
  }
  bool hand_over = true;
  try {
    dropped.reserve(drop_count);
  } catch (const std::bad_alloc&) {
    hand_over = false;  // freed here, under the mutex, rather than not at all
  }
  for (std::size_t dropping = 0; dropping < drop_count; ++dropping) {
    OutputEntry& oldest = entries_[in_flight_];
    if (hand_over) {
      dropped.push_back(std::move(oldest));
    } else {
      OutputEntry freed(std::move(oldest));
    }
    // The moved-from slot and the in-flight ones before it are all empty:
    // one of them goes.
    entries_.pop_front();
  }
  held_bytes_ = held_bytes_ - drop_bytes + bytes;
  return lose_locked(LossKind::Bound, drop_count);
}

std::optional<OutputEntry> OutputQueue::take() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (entries_.size() <= in_flight_) return std::nullopt;
  // Its slot stays, empty, for the entry to come back to.
  std::optional<OutputEntry> front(std::move(entries_[in_flight_]));
  ++in_flight_;
  return front;
}

void OutputQueue::settle(OutputEntry entry, ExchangeOutcome outcome) noexcept {
  if (outcome == ExchangeOutcome::Failed) entry.count_failed_exchange();
  const bool keep =
      outcome == ExchangeOutcome::NotSent ||
      (outcome == ExchangeOutcome::Failed && entry.failed_exchanges() < kMaxExchanges);
  // Its line may still be in the worker's buffer, which the next document reuses.
  if (keep) entry.keep_line();
  LossCounts due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (in_flight_ == 0) return;  // never taken from this queue: nothing to settle
    if (keep) {
      // Into the last empty slot: at the front of what is queued, still
      // counted in held_bytes_.
      entries_[in_flight_ - 1] = std::move(entry);
      --in_flight_;
    } else {
      entries_.pop_front();  // an empty slot
      --in_flight_;
      held_bytes_ -= entry.bytes();
      if (outcome == ExchangeOutcome::Failed) due = lose_locked(LossKind::SecondFailure, 1);
      if (outcome == ExchangeOutcome::Unwritable) due = lose_locked(LossKind::Memory, 1);
    }
  }
  log_losses(due, max_bytes_);
}

void OutputQueue::report_losses() noexcept {
  LossCounts due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    due = losses_.take_unreported(now_());
  }
  log_losses(due, max_bytes_);
}

std::uint64_t OutputQueue::dropped_total() const {
  return lost_total(LossKind::Bound);
}

std::uint64_t OutputQueue::failed_total() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return losses_.total(LossKind::SecondFailure) + losses_.total(LossKind::Memory);
}

std::uint64_t OutputQueue::lost_total(LossKind kind) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return losses_.total(kind);
}

std::size_t OutputQueue::held_bytes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return held_bytes_;
}

bool OutputQueue::idle() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return idle_locked();
}

std::size_t OutputQueue::held_documents() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();  // the in-flight ones' slots included
}

std::size_t OutputQueue::queued_documents() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size() - in_flight_;  // the in-flight ones' slots left out
}

void OutputQueue::lock_for_fork() {
  mutex_.lock();
  evicted_.lock_for_fork();
}

void OutputQueue::unlock_after_fork() {
  evicted_.unlock_after_fork();
  mutex_.unlock();
}

void OutputQueue::reset_in_child() noexcept {
  evicted_.reset_in_child();
  // The parent's workers do not exist here, and the entries are the
  // parent's to send.
  entries_.clear();
  held_bytes_ = 0;
  in_flight_ = 0;
  losses_.reset();
  mutex_.unlock();
}

}  // namespace zelk::output
