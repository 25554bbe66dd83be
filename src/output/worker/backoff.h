// Exponential back-off between connection attempts.
//
// Intervals grow by half from 0.5 s up to 60 s; each delay is drawn around
// its interval, between half and one and a half of it. Once more than 15
// minutes have passed since reset(), there is no further delay. The elapsed
// time is looked at only between attempts.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "output/net/outcome.h"

namespace zelk::output {

struct BackoffSettings {
  std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(500);
  double randomization_factor = 0.5;
  double multiplier = 1.5;
  std::chrono::nanoseconds max_interval = std::chrono::seconds(60);
  std::chrono::nanoseconds max_elapsed_time = std::chrono::seconds(900);
};

// Where the back-off gets its time, its randomness and its waiting; tests
// replace all three.
struct BackoffEnvironment {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  std::function<double()> random_unit;  // uniform in [0, 1)
  // Stopped when the sleep was cut short because the workers were told to
  // stop: no attempt follows.
  std::function<Outcome<void>(std::chrono::nanoseconds)> sleep;

  // Monotonic clock, a generator of its own seeded by the system, real sleep.
  static BackoffEnvironment system();
};

class ExponentialBackoff {
 public:
  explicit ExponentialBackoff(BackoffEnvironment environment, BackoffSettings settings = {});

  // Back to the initial interval; the elapsed time counts from now.
  void reset();

  // The wait before the next attempt, or nullopt once the time is up.
  std::optional<std::chrono::nanoseconds> next_delay();

  std::chrono::nanoseconds current_interval() const noexcept { return current_; }
  const BackoffEnvironment& environment() const noexcept { return environment_; }

 private:
  BackoffEnvironment environment_;
  BackoffSettings settings_;
  std::chrono::nanoseconds current_;
  BackoffEnvironment::Clock::time_point start_;
};

// Runs attempt() until it succeeds, fails for good (refused, or stopped),
// or the back-off has no more delay; sleeps the delay between attempts. The
// last failure is returned, or a stopped one when a sleep was cut short.
template <class Attempt>
auto retry_with_backoff(ExponentialBackoff& backoff, Attempt attempt) -> decltype(attempt()) {
  backoff.reset();
  for (;;) {
    auto result = attempt();
    if (result.has_value()) return result;
    if (!result.error().retryable()) return result;
    auto delay = backoff.next_delay();
    if (!delay) return result;
    if (Outcome<void> slept = backoff.environment().sleep(*delay); !slept) {
      return std::move(slept).error();
    }
  }
}

}  // namespace zelk::output
