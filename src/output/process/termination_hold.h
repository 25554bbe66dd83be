// Holds back the stop signals while a flush runs, so that the flush and its
// loss line finish before a signal ends the process or re-enters it.
//
// Two parts:
// - the flushing thread blocks SIGTERM, SIGINT, SIGQUIT and SIGHUP, so that
//   no handler runs on it mid-flush: uWSGI's workers call exit() from their
//   SIGINT handler, and an exit flush re-entered on the thread that is
//   already flushing would deadlock on its own locks. Signals that come
//   meanwhile are delivered when it ends;
// - a default SIGTERM action is replaced by one that notes the signal (the
//   module's threads block it, but the host's other threads may not): a
//   pre-forking server's master sends SIGTERM to a worker already on its way
//   out, after the interpreter has put back the default action. A handler
//   someone installed stays (Python's own only notes the signal for later).
//   Holds nest across threads: the first replaces the action, the last puts
//   it back and, if SIGTERM came meanwhile, raises it again.
#pragma once

#include <signal.h>

namespace zelk::output {

class TerminationHold {
 public:
  TerminationHold() noexcept;
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

  // Fork handlers (process.cpp). A child forked while another thread held
  // SIGTERM back has no such thread: it gets the default action back, or
  // it would never end by SIGTERM again.
  static void lock_for_fork();
  static void unlock_after_fork();
  static void reset_in_child() noexcept;

 private:
  sigset_t saved_mask_;
};

}  // namespace zelk::output
