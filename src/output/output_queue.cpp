#include "output/output_queue.h"

#include <pthread.h>

#include "logging/log.h"

namespace zelk::output {

using logging::Level;

OutputQueue::OutputQueue(std::size_t max_bytes, NowFn now) : max_bytes_(max_bytes), now_(now) {}

void OutputQueue::append(std::string document) {
  std::uint64_t to_report = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    while (!entries_.empty() && queued_bytes_ + document.size() > max_bytes_) {
      queued_bytes_ -= entries_.front().size();
      entries_.pop_front();
      ++dropped_total_;
      ++dropped_unreported_;
    }
    queued_bytes_ += document.size();
    entries_.push_back(std::move(document));

    if (dropped_unreported_ > 0) {
      auto now = now_();
      if (!last_warning_ || now - *last_warning_ >= kDropWarningInterval) {
        last_warning_ = now;
        to_report = dropped_unreported_;
        dropped_unreported_ = 0;
      }
    }
  }
  if (to_report > 0) {
    ZELK_LOG(Level::Warn, logging::kTargetOutput, "Output queue is over its bound of ", max_bytes_,
             " bytes: dropped ", to_report, " oldest documents");
  }
}

std::optional<std::string> OutputQueue::take() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (entries_.empty()) return std::nullopt;
  std::string front = std::move(entries_.front());
  entries_.pop_front();
  queued_bytes_ -= front.size();
  return front;
}

std::uint64_t OutputQueue::dropped_total() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return dropped_total_;
}

OutputQueue& output_queue() {
  // Never destroyed: a detached worker may still use it while the process
  // exits. Its mutex is held across fork() so that a child (a pre-forking
  // server's worker) never inherits it locked by the output worker thread.
  static OutputQueue* const queue = [] {
    auto* created = new OutputQueue();
    pthread_atfork([] { output_queue().mutex_.lock(); }, [] { output_queue().mutex_.unlock(); },
                   [] { output_queue().mutex_.unlock(); });
    return created;
  }();
  return *queue;
}

}  // namespace zelk::output
