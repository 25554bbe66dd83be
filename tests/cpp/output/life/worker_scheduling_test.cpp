// A worker waits its turn on wake while the queue is short, and is scheduled
// as any thread while a backlog waits, with a gap between the two bounds so
// that a queue around one bound does not switch at every document.
#include "output/life/worker_scheduling.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::output {
namespace {

TEST(WakeScheduling, FollowsTheBacklogWithAGapBetweenItsBounds) {
  constexpr std::size_t kBacklog = WakeScheduling::kBacklog;
  constexpr std::size_t kCalm = WakeScheduling::kCalm;
  // queued documents -> the thread's policy after follow()
  const std::vector<std::pair<std::size_t, int>> steps = {
      {0, SCHED_BATCH},
      {kBacklog - 1, SCHED_BATCH},
      {kBacklog, SCHED_OTHER},
      {kCalm, SCHED_OTHER},
      {kCalm - 1, SCHED_BATCH},
      {kCalm, SCHED_BATCH},
      {kBacklog * 4, SCHED_OTHER},
      {0, SCHED_BATCH},
  };
  std::vector<int> seen;
  // On a thread of its own: the policy is the calling thread's.
  std::thread([&] {
    WakeScheduling scheduling;
    for (const auto& [queued, expected] : steps) {
      scheduling.follow(queued);
      seen.push_back(sched_getscheduler(0));
    }
  }).join();
  ASSERT_EQ(seen.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(seen[i], steps[i].second) << "step " << i << ": " << steps[i].first << " queued";
  }
}

}  // namespace
}  // namespace zelk::output
