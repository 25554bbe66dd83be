// How the output workers are scheduled beside the host's own threads.
#pragma once

#include <cstddef>

namespace zelk::output {

// While few documents wait, a worker never pre-empts a running thread when
// it wakes (Linux's SCHED_BATCH): woken by the collector's answer, it waits
// for the host's thread to block or for its time slice to end, instead of
// interrupting a request in the middle. On a core the host keeps busy, that
// wait comes at every exchange, and a worker that only waited would fall
// behind: once a backlog builds it is scheduled as any thread again, until
// the backlog is nearly gone. Where the kernel refuses, the thread stays as
// it was.
class WakeScheduling {
 public:
  // From this many queued documents a worker wakes as any thread...
  static constexpr std::size_t kBacklog = 4096;
  // ...and below this many it waits its turn again.
  static constexpr std::size_t kCalm = 256;

  // Makes the calling thread wait its turn; for a thread that never needs
  // more (the one that frees dropped documents).
  static void wait_turn_on_wake() noexcept;

  // Follows the queue: called on the worker's own thread with the documents
  // queued now. A change of scheduling is one system call, made only when
  // the backlog crosses a bound.
  void follow(std::size_t queued) noexcept;

 private:
  bool waits_turn_ = false;
  bool started_ = false;
};

}  // namespace zelk::output
