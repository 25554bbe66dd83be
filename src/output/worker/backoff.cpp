#include "output/worker/backoff.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>

namespace zelk::output {
namespace {

// The jitter only spreads reconnections out: a small generator of the
// back-off's own is plenty. splitmix64 over one process-wide counter,
// seeded by the system at the first draw: no lock, and no thread-local
// (a thread-local with a dynamic initializer made LeakSanitizer's exit scan
// crash in processes whose threads were still running).
std::atomic<std::uint64_t> jitter_state{0};

double process_random_unit() {
  constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15u;
  if (jitter_state.load(std::memory_order_relaxed) == 0) {
    // Two threads may both seed: either seed will do.
    const std::uint64_t seed =
        (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
    jitter_state.store(seed | 1, std::memory_order_relaxed);
  }
  std::uint64_t z = jitter_state.fetch_add(kGamma, std::memory_order_relaxed) + kGamma;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  // Uniform in [0, 1): the top 53 bits, as many as a double holds.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace

BackoffEnvironment BackoffEnvironment::system() {
  return {
      [] { return Clock::now(); },
      [] { return process_random_unit(); },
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
