// How the output workers are scheduled beside the host's own threads.
#pragma once

namespace zelk::output {

// Makes the calling thread one that never pre-empts a running thread when it
// wakes (Linux's SCHED_BATCH): a worker woken by the collector's answer
// waits for the host's thread to block or for its time slice to end, instead
// of interrupting a request in the middle. It still gets its fair share of
// the processor, so that delivery goes on under a busy host. Where the
// kernel refuses, the thread stays as it was.
void never_preempt_on_wake() noexcept;

}  // namespace zelk::output
