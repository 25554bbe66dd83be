#include "output/worker/connection_scaler.h"

#include <algorithm>
#include <charconv>

namespace zelk::output {
namespace {

// The weight of the newest exchange in the smoothed exchange time.
constexpr int kSmoothingShare = 8;

}  // namespace

std::optional<std::size_t> parse_max_connections(std::string_view text) noexcept {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > kMostConnections) return std::nullopt;
  return value;
}

ConnectionScaler::ConnectionScaler(ScalingLimits limits, NowFn now)
    : limits_(limits), now_(now), window_start_(now()) {}

ConnectionScaler::Seat::~Seat() {
  if (scaler_ != nullptr) scaler_->release(extra_);
}

ConnectionScaler::Seat ConnectionScaler::asked_seat() noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  ++asked_;
  return Seat(this, /*extra=*/false);
}

std::optional<ConnectionScaler::Seat> ConnectionScaler::extra_seat() noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  if (asked_ + extra_ >= limits_.max_connections) return std::nullopt;
  ++extra_;
  return Seat(this, /*extra=*/true);
}

void ConnectionScaler::release(bool extra) noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t& count = extra ? extra_ : asked_;
  if (count > 0) --count;
}

void ConnectionScaler::note_exchange(Clock::duration took) noexcept {
  const auto now = now_();
  std::lock_guard<std::mutex> guard(mutex_);
  roll_window_locked(now);
  busy_in_window_ += took;
  if (exchange_time_ == Clock::duration::zero()) {
    exchange_time_ = took;
  } else {
    exchange_time_ += (took - exchange_time_) / kSmoothingShare;
  }
}

bool ConnectionScaler::should_grow(std::size_t queued) noexcept {
  const auto now = now_();
  std::lock_guard<std::mutex> guard(mutex_);
  const bool rising = backlog_rising_locked(queued, now);
  const std::size_t open = asked_ + extra_;
  if (open == 0 || open >= limits_.max_connections) return false;
  if (last_growth_ && now - *last_growth_ < limits_.grow_interval) return false;
  if (!rising || queued < limits_.grow_when_queued) {
    // The last of the queued documents goes out after this long, if the open
    // connections share them out evenly.
    const auto wait =
        exchange_time_ * static_cast<Clock::rep>(queued) / static_cast<Clock::rep>(open);
    if (wait <= limits_.grow_when_waiting) return false;
  }
  last_growth_ = now;
  return true;
}

bool ConnectionScaler::backlog_rising_locked(std::size_t queued, Clock::time_point now) noexcept {
  if (last_look_ && now - *last_look_ < limits_.grow_interval) return rising_;
  rising_ = last_look_.has_value() && queued > queued_at_look_;
  queued_at_look_ = queued;
  last_look_ = now;
  return rising_;
}

bool ConnectionScaler::should_close_idle(Clock::time_point last_busy) noexcept {
  const auto now = now_();
  std::lock_guard<std::mutex> guard(mutex_);
  if (now - last_busy >= limits_.idle_close) return true;
  roll_window_locked(now);
  if (last_shrink_ && now - *last_shrink_ < limits_.shrink_interval) return false;
  const double open = static_cast<double>(asked_ + extra_);
  if (open <= std::max(static_cast<double>(asked_), 2.0 * needed_)) return false;
  last_shrink_ = now;
  return true;
}

std::size_t ConnectionScaler::open() const noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  return asked_ + extra_;
}

void ConnectionScaler::reset_in_child() noexcept {
  asked_ = 0;
  extra_ = 0;
  last_growth_.reset();
  last_shrink_.reset();
  last_look_.reset();
  queued_at_look_ = 0;
  rising_ = false;
  window_start_ = now_();
  busy_in_window_ = {};
  needed_ = 0.0;
}

void ConnectionScaler::roll_window_locked(Clock::time_point now) noexcept {
  const auto elapsed = now - window_start_;
  if (elapsed < limits_.busy_window) return;
  needed_ = std::chrono::duration<double>(busy_in_window_).count() /
            std::chrono::duration<double>(elapsed).count();
  window_start_ = now;
  busy_in_window_ = {};
}

}  // namespace zelk::output
