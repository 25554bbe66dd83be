/*
 * Switches the calling thread between SCHED_BATCH and SCHED_OTHER as the queue length crosses two
 * bounds.
 */
#include "output/life/worker_scheduling.h"

#include <sched.h>

namespace zelk::output {
namespace {

void set_policy(int policy) noexcept {
  sched_param none{};
  // 0: the calling thread (Linux schedules threads one by one).
  (void)::sched_setscheduler(0, policy, &none);
}

}  // namespace

void WakeScheduling::wait_turn_on_wake() noexcept {
  set_policy(SCHED_BATCH);
}

void WakeScheduling::follow(std::size_t queued) noexcept {
  // Between the bounds the last choice stands: at 1000 queued, either policy stays as it is.
  const bool wait_turn = waits_turn_ ? queued < kBacklog : queued < kCalm;
  // The first call sets a policy whatever the count.
  if (started_ && wait_turn == waits_turn_) return;
  started_ = true;
  waits_turn_ = wait_turn;
  set_policy(wait_turn ? SCHED_BATCH : SCHED_OTHER);
}

}  // namespace zelk::output
