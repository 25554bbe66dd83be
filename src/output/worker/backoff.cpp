/*
 * Draws a randomized delay around an interval that grows with each call, until the time since the
 * last reset exceeds the limit.
 */
#include "output/worker/backoff.h"

#include <cstdint>
#include <thread>

#include "core/store/guid.h"

namespace zelk::output {
namespace {

double thread_random_unit() {
  // The guids' generator: the top 52 bits, scaled into [0, 1).
  return static_cast<double>(core::next_random_u64() >> 12) * 0x1p-52;
}

}  // namespace

BackoffEnvironment BackoffEnvironment::system() {
  return {
      [] { return Clock::now(); },
      [] { return thread_random_unit(); },
      [](std::chrono::nanoseconds delay) {
        std::this_thread::sleep_for(delay);
        return true;
      },
  };
}

ExponentialBackoff::ExponentialBackoff(BackoffEnvironment environment, BackoffSettings settings)
    : environment_(std::move(environment)),
      settings_(settings),
      current_(settings.initial_interval),
      start_(environment_.now()) {}

void ExponentialBackoff::reset() {
  current_ = settings_.initial_interval;
  start_ = environment_.now();
}

std::optional<std::chrono::nanoseconds> ExponentialBackoff::next_delay() {
  // With the default limit, exactly 900 s still yields a delay, and the coming sleep is not
  // counted, so it may end later.
  if (environment_.now() - start_ > settings_.max_elapsed_time) return std::nullopt;

  const double r = environment_.random_unit();
  const double cur = static_cast<double>(current_.count());
  // At 500 ms and a factor of 0.5 the range is 250 to 750 ms.
  const double delta = settings_.randomization_factor * cur;
  const double low = cur - delta;
  const double high = cur + delta;
  // The "+ 1" lets the draw reach the top of the range.
  const auto delay =
      std::chrono::nanoseconds(static_cast<std::int64_t>(low + r * (high - low + 1)));

  const double max = static_cast<double>(settings_.max_interval.count());
  // Comparing before multiplying keeps the interval within the maximum: with the defaults the
  // threshold is 40 s, so 30 s grows to 45 s, and 45 s then becomes 60 s.
  if (cur >= max / settings_.multiplier) {
    current_ = settings_.max_interval;
  } else {
    current_ = std::chrono::nanoseconds(static_cast<std::int64_t>(cur * settings_.multiplier));
  }
  return delay;
}

}  // namespace zelk::output
