#include "output/queue/output_queue.h"

#include "logging/log.h"

namespace zelk::output {

using logging::Level;

OutputQueue::OutputQueue(std::size_t max_bytes, NowFn now) : max_bytes_(max_bytes), now_(now) {}

void OutputQueue::append(OutputEntry entry) {
  const std::size_t bytes = entry.bytes();
  std::uint64_t to_report = 0;
  std::vector<OutputEntry> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // In-flight entries count toward the bound but are not in entries_: the
    // one being sent can never be dropped.
    while (!entries_.empty() && held_bytes_ + bytes > max_bytes_) {
      held_bytes_ -= entries_.front().bytes();
      dropped.push_back(std::move(entries_.front()));
      entries_.pop_front();
      ++dropped_total_;
      ++dropped_unreported_;
    }
    held_bytes_ += bytes;
    entries_.push_back(std::move(entry));

    if (dropped_unreported_ > 0) {
      auto now = now_();
      if (!last_warning_ || now - *last_warning_ >= kDropWarningInterval) {
        last_warning_ = now;
        to_report = dropped_unreported_;
        dropped_unreported_ = 0;
      }
    }
  }
  // Freed neither under the mutex nor, as a rule, on this thread.
  evicted_.hand_over(dropped);
  if (to_report > 0) {
    ZELK_LOG(Level::Warn, logging::kTargetOutput, "Output queue is over its bound of ", max_bytes_,
             " bytes: dropped ", to_report, " oldest documents");
  }
}

std::optional<OutputEntry> OutputQueue::take() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (entries_.empty()) return std::nullopt;
  std::optional<OutputEntry> front(std::move(entries_.front()));
  entries_.pop_front();
  ++in_flight_;
  return front;
}

void OutputQueue::settle(OutputEntry entry, ExchangeOutcome outcome) {
  if (outcome == ExchangeOutcome::Failed) entry.count_failed_exchange();
  const bool keep =
      outcome == ExchangeOutcome::NotSent ||
      (outcome == ExchangeOutcome::Failed && entry.failed_exchanges() < kMaxExchanges);
  // Its line may still be in the worker's buffer, which the next document reuses.
  if (keep) entry.keep_line();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (in_flight_ > 0) --in_flight_;
    if (keep) {
      entries_.push_front(std::move(entry));  // still counted in held_bytes_
    } else {
      held_bytes_ -= entry.bytes();
      if (outcome != ExchangeOutcome::Acknowledged) ++failed_total_;
    }
  }
}

std::uint64_t OutputQueue::dropped_total() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return dropped_total_;
}

std::uint64_t OutputQueue::failed_total() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return failed_total_;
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
  return entries_.size() + in_flight_;
}

std::size_t OutputQueue::queued_documents() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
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
  dropped_total_ = 0;
  dropped_unreported_ = 0;
  failed_total_ = 0;
  last_warning_.reset();
  mutex_.unlock();
}

}  // namespace zelk::output
