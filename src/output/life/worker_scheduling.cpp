#include "output/life/worker_scheduling.h"

#include <sched.h>

namespace zelk::output {

void never_preempt_on_wake() noexcept {
  sched_param batch{};
  // 0: the calling thread (Linux schedules threads one by one).
  (void)::sched_setscheduler(0, SCHED_BATCH, &batch);
}

}  // namespace zelk::output
