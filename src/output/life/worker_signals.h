// Signals and the module's own threads.
#pragma once

#include <signal.h>

namespace zelk::output {

// While it lives, the calling thread blocks every asynchronous signal, and
// so does every thread it starts meanwhile (a new thread inherits the mask
// as it is made, with no window). The module's threads are made so: a
// signal sent to the process then runs its handler on one of the host's own
// threads, never on a worker in the middle of a flush or a TLS call (a
// handler that calls exit(), as uWSGI's do, would re-enter them). SIGPIPE
// stays blocked on the workers for good: a collector that goes away makes
// writes fail with EPIPE instead of ending a host that has not ignored it.
// Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) stay
// deliverable.
class ThreadsStartWithSignalsBlocked {
 public:
  ThreadsStartWithSignalsBlocked() noexcept;
  ~ThreadsStartWithSignalsBlocked();
  ThreadsStartWithSignalsBlocked(const ThreadsStartWithSignalsBlocked&) = delete;
  ThreadsStartWithSignalsBlocked& operator=(const ThreadsStartWithSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// SIGPIPE alone, on this thread; for code that runs the worker's I/O on a
// thread of its own (tests).
void block_sigpipe_on_this_thread() noexcept;

}  // namespace zelk::output
