// When the workers open another collector connection and when an extra one
// closes, on a clock the test moves.
#include "output/worker/connection_scaler.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zelk::output {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionScaler::Clock;

Clock::time_point fake_now;
Clock::time_point read_fake_clock() {
  return fake_now;
}

ScalingLimits small_limits() {
  ScalingLimits limits;
  limits.max_connections = 4;
  limits.grow_when_waiting = 1s;
  limits.grow_interval = 20ms;
  limits.idle_close = 20s;
  limits.busy_window = 5s;
  limits.shrink_interval = 1s;
  return limits;
}

class ScalerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_now = Clock::time_point{} + 1h; }
  ConnectionScaler scaler{small_limits(), &read_fake_clock};
};

TEST(MaxConnections, ParsesADecimalCountInRange) {
  struct Case {
    const char* text;
    std::optional<std::size_t> cap;
  };
  for (const Case& c : std::vector<Case>{{"1", 1},
                                         {"32", 32},
                                         {"256", 256},
                                         {"0", std::nullopt},
                                         {"257", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"", std::nullopt},
                                         {"8 ", std::nullopt},
                                         {"0x10", std::nullopt},
                                         {"99999999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parse_max_connections(c.text), c.cap) << "'" << c.text << "'";
  }
}

TEST_F(ScalerTest, GrowsOnlyWhenTheBacklogWouldWaitLongerThanItsLimit) {
  auto asked = scaler.asked_seat();
  EXPECT_FALSE(scaler.should_grow(1000)) << "no exchange measured yet";
  scaler.note_exchange(20ms);
  // 50 documents at 20 ms each over one connection: exactly 1 s.
  EXPECT_FALSE(scaler.should_grow(50));
  EXPECT_TRUE(scaler.should_grow(51));
  EXPECT_FALSE(scaler.should_grow(1000)) << "at most one per grow_interval";
  fake_now += 20ms;
  auto extra = scaler.extra_seat();
  ASSERT_TRUE(extra);
  // Two connections share the backlog now.
  EXPECT_FALSE(scaler.should_grow(100));
  EXPECT_TRUE(scaler.should_grow(101));
}

// Exchanges too short for the time rule: a backlog that keeps rising past
// grow_when_queued opens connections anyway (workers that wait their turn
// on a busy core send one document a turn each), one that falls does not.
TEST_F(ScalerTest, GrowsWhileTheBacklogRisesPastItsCountHoweverShortTheExchange) {
  auto asked = scaler.asked_seat();
  scaler.note_exchange(10us);
  const std::size_t at = ScalingLimits{}.grow_when_queued;
  struct Look {
    std::size_t queued;
    bool grows;
  };
  // One look per grow_interval, each against the one before it.
  const std::vector<Look> looks = {
      {at, false},        // the first look: nothing to compare with
      {at + 100, true},   // rising, past the count
      {at + 50, false},   // falling
      {at + 50, false},   // steady
      {at - 100, false},  // below the count
      {at - 50, false},   // rising, but below the count
      {at * 4, true},     // rising, past the count
      {at * 4 + 1, true},
  };
  for (std::size_t i = 0; i < looks.size(); ++i) {
    EXPECT_EQ(scaler.should_grow(looks[i].queued), looks[i].grows) << "look " << i;
    fake_now += 20ms;
  }
}

TEST_F(ScalerTest, TheCapHoldsForExtraSeatsButNeverRefusesAnAskedOne) {
  std::vector<ConnectionScaler::Seat> seats;
  seats.push_back(scaler.asked_seat());
  while (auto extra = scaler.extra_seat()) seats.push_back(std::move(*extra));
  EXPECT_EQ(scaler.open(), 4u);
  scaler.note_exchange(1s);
  EXPECT_FALSE(scaler.should_grow(1'000'000)) << "at the cap";
  seats.push_back(scaler.asked_seat());
  EXPECT_EQ(scaler.open(), 5u);
  seats.clear();
  EXPECT_EQ(scaler.open(), 0u) << "every seat given back";
}

TEST_F(ScalerTest, AnExtraClosesAfterItsIdleTimeOrWhenFewerThanHalfAreBusy) {
  auto asked = scaler.asked_seat();
  auto first = scaler.extra_seat();
  auto second = scaler.extra_seat();
  const auto last_busy = fake_now;
  // Three open, kept busy: 5 s of exchanges of 2 ms each, 1.5 s of them busy in all.
  for (int n = 0; n < 750; ++n) scaler.note_exchange(2ms);
  fake_now += 5s;
  EXPECT_TRUE(scaler.should_close_idle(last_busy)) << "0.3 busy of 3 open";
  EXPECT_FALSE(scaler.should_close_idle(last_busy)) << "one per shrink_interval";
  second.reset();
  fake_now += 1s;
  EXPECT_TRUE(scaler.should_close_idle(last_busy));
  first.reset();
  // An extra that has sent nothing for idle_close closes, whatever the load.
  auto third = scaler.extra_seat();
  for (int n = 0; n < 5000; ++n) scaler.note_exchange(10ms);
  fake_now += 5s;
  EXPECT_FALSE(scaler.should_close_idle(fake_now - 19s)) << "10 busy of 2 open";
  EXPECT_TRUE(scaler.should_close_idle(fake_now - 20s));
}

TEST_F(ScalerTest, AForkedChildStartsWithNothingOpen) {
  auto asked = scaler.asked_seat();
  auto extra = scaler.extra_seat();
  scaler.reset_in_child();
  EXPECT_EQ(scaler.open(), 0u);
  EXPECT_FALSE(scaler.should_grow(1'000'000)) << "nothing measured in the child";
}

}  // namespace
}  // namespace zelk::output
