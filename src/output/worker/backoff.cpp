#include "output/worker/backoff.h"

#include <cstdint>
#include <random>
#include <thread>

namespace zelk::output {
namespace {

// The jitter only spreads reconnections out: a small generator of the
// back-off's own is plenty. One per thread, shared by every copy of an
// environment, seeded by the system at the thread's first draw; trivially
// destroyed, so that no thread registers a destructor for it.
double thread_random_unit() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  constexpr double kValues = double{std::minstd_rand::max() - std::minstd_rand::min()} + 1;
  // Uniform in [0, 1).
  return static_cast<double>(engine() - std::minstd_rand::min()) / kValues;
}

}  // namespace

BackoffEnvironment BackoffEnvironment::system() {
  return {
      [] { return Clock::now(); },
      [] { return thread_random_unit(); },
      [](std::chrono::nanoseconds delay) {
        std::this_thread::sleep_for(delay);
        return done();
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
  if (environment_.now() - start_ > settings_.max_elapsed_time) return std::nullopt;

  const double r = environment_.random_unit();
  const double cur = static_cast<double>(current_.count());
  const double delta = settings_.randomization_factor * cur;
  const double low = cur - delta;
  const double high = cur + delta;
  // The "+ 1" lets the draw reach the top of the range.
  const auto delay =
      std::chrono::nanoseconds(static_cast<std::int64_t>(low + r * (high - low + 1)));

  const double max = static_cast<double>(settings_.max_interval.count());
  if (cur >= max / settings_.multiplier) {
    current_ = settings_.max_interval;
  } else {
    current_ = std::chrono::nanoseconds(static_cast<std::int64_t>(cur * settings_.multiplier));
  }
  return delay;
}

}  // namespace zelk::output
