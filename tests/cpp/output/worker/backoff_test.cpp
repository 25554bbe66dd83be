#include "output/worker/backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::output {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Clock = BackoffEnvironment::Clock;

// A clock that moves only when the back-off sleeps or a test advances it.
struct FakeTime {
  Clock::time_point now{};
  double random = 0.5;
  std::vector<nanoseconds> sleeps;
  // The sleep (1-based) that a stop cuts short; 0: none.
  std::size_t stopped_at_sleep = 0;

  BackoffEnvironment environment() {
    return {[this] { return now; }, [this] { return random; },
            [this](nanoseconds delay) -> Outcome<void> {
              sleeps.push_back(delay);
              now += delay;
              if (sleeps.size() == stopped_at_sleep) return Failure::stopped();
              return done();
            }};
  }
};

TEST(ExponentialBackoff, NominalIntervalsGrowByHalfUpToTheCap) {
  FakeTime time;
  ExponentialBackoff backoff(time.environment());
  backoff.reset();
  // Interval in force before the n-th delay (0-based), in seconds.
  const struct {
    int index;
    double seconds;
  } expected[] = {{0, 0.5},         {1, 0.75},  {2, 1.125}, {3, 1.6875}, {10, 28.8325195},
                  {11, 43.2487793}, {12, 60.0}, {13, 60.0}, {30, 60.0}};
  int index = 0;
  for (const auto& row : expected) {
    while (index < row.index) {
      ASSERT_TRUE(backoff.next_delay().has_value());
      ++index;
    }
    EXPECT_NEAR(std::chrono::duration<double>(backoff.current_interval()).count(), row.seconds,
                1e-6)
        << "interval " << row.index;
  }
}

TEST(ExponentialBackoff, DelayIsDrawnBetweenHalfAndOneAndAHalfIntervalsPlusOne) {
  const struct {
    double random;
    std::int64_t delay_ns;
  } cases[] = {
      {0.0, 250'000'000},            // low end: half the 0.5 s interval
      {0.5, 500'000'000},            // middle: 250e6 + 0.5 * 500'000'001, truncated
      {1.0 - 0x1p-52, 750'000'000},  // top: the "+ 1" lifts it to 750'000'000.99..
      {0.25, 375'000'000},           // 250e6 + 125'000'000.25
  };
  for (const auto& row : cases) {
    FakeTime time;
    time.random = row.random;
    ExponentialBackoff backoff(time.environment());
    backoff.reset();
    EXPECT_EQ(backoff.next_delay(), nanoseconds(row.delay_ns)) << "r = " << row.random;
  }
}

TEST(ExponentialBackoff, SystemRandomnessStaysWithinBoundsAndSpreadsOverThem) {
  BackoffEnvironment environment = BackoffEnvironment::system();
  double lowest = 2.0, highest = 0.0;
  for (int i = 0; i < 2000; ++i) {
    ExponentialBackoff backoff(environment);
    backoff.reset();
    auto delay = backoff.next_delay();
    ASSERT_TRUE(delay.has_value());
    ASSERT_GE(delay->count(), 250'000'000);
    ASSERT_LE(delay->count(), 750'000'001);
    double share = static_cast<double>(delay->count()) / 500'000'000.0;
    lowest = std::min(lowest, share);
    highest = std::max(highest, share);
  }
  // Uniform draws: 2000 of them reach into both outer tenths of the range.
  EXPECT_LT(lowest, 0.6);
  EXPECT_GT(highest, 1.4);
}

TEST(ExponentialBackoff, ElapsedTimeEndsDelaysOnlyWhenStrictlyOverFifteenMinutes) {
  FakeTime time;
  ExponentialBackoff backoff(time.environment());
  backoff.reset();
  time.now += 900s;
  EXPECT_TRUE(backoff.next_delay().has_value());
  time.now += 1ns;
  EXPECT_FALSE(backoff.next_delay().has_value());

  backoff.reset();  // a fresh start: clock and interval both
  EXPECT_EQ(backoff.current_interval(), 500ms);
  EXPECT_TRUE(backoff.next_delay().has_value());
}

struct Counted {
  int attempt;
};

TEST(RetryWithBackoff, TransientFailuresAreRetriedUntilTheTimeIsUp) {
  // Attempts that cost nothing get 25 delays (a little over 15 minutes);
  // slow attempts eat into the time and get fewer.
  const struct {
    nanoseconds attempt_cost;
    int attempts;
    double total_seconds;
  } cases[] = {
      {0s, 26, 908.746337887},
      {1s, 26, 934.746337887},
      {100s, 9, 924.62890625},
  };
  for (const auto& row : cases) {
    FakeTime time;
    ExponentialBackoff backoff(time.environment());
    int attempts = 0;
    auto result = retry_with_backoff(backoff, [&]() -> Outcome<Counted> {
      ++attempts;
      time.now += row.attempt_cost;
      return Failure::failed("attempt " + std::to_string(attempts));
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(attempts, row.attempts);
    // The last attempt's error is the one returned.
    EXPECT_EQ(result.error().text, "attempt " + std::to_string(row.attempts));
    EXPECT_EQ(result.error().status, Status::Failed);
    EXPECT_NEAR(std::chrono::duration<double>(time.now - Clock::time_point{}).count(),
                row.total_seconds, 1e-6);
  }
}

TEST(RetryWithBackoff, StopsAtSuccessOrAtOnceOnAPermanentErrorOrAStop) {
  using enum Status;
  const struct {
    const char* name;
    int succeed_on;                // 0: never
    int permanent_on;              // 0: never
    int stopped_on;                // an attempt that a stop cuts short; 0: never
    std::size_t stopped_at_sleep;  // 0: never
    int attempts;
    std::size_t sleeps;
    bool succeeds;
    Status status;  // when it does not
  } cases[] = {
      {"first try", 1, 0, 0, 0, 1, 0, true, Done},
      {"third try", 3, 0, 0, 0, 3, 2, true, Done},
      {"permanent at once", 0, 1, 0, 0, 1, 0, false, Refused},
      {"permanent after two transient", 0, 3, 0, 0, 3, 2, false, Refused},
      // A stop ends the attempts at once, wherever it finds the worker.
      {"stopped in the second attempt", 0, 0, 2, 0, 2, 1, false, Stopped},
      {"stopped in the second sleep", 0, 0, 0, 2, 2, 2, false, Stopped},
  };
  for (const auto& row : cases) {
    FakeTime time;
    time.stopped_at_sleep = row.stopped_at_sleep;
    ExponentialBackoff backoff(time.environment());
    int attempts = 0;
    auto result = retry_with_backoff(backoff, [&]() -> Outcome<Counted> {
      ++attempts;
      if (attempts == row.succeed_on) return Counted{attempts};
      if (attempts == row.permanent_on) return Failure::refused("refused");
      if (attempts == row.stopped_on) return Failure::stopped();
      return Failure::failed("again");
    });
    EXPECT_EQ(attempts, row.attempts) << row.name;
    EXPECT_EQ(time.sleeps.size(), row.sleeps) << row.name;
    ASSERT_EQ(result.has_value(), row.succeeds) << row.name;
    if (!row.succeeds) {
      EXPECT_EQ(result.error().status, row.status) << row.name;
    }
  }
}

}  // namespace
}  // namespace zelk::output
