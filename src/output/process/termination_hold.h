// Holds back the stop signals while a flush runs, so that the flush and its
// loss line finish before a signal ends the process or re-enters it.
//
// Two parts:
// - the flushing thread blocks SIGINT, SIGQUIT and SIGHUP, and SIGTERM
//   when its action is someone else's, so that no handler runs on it
//   mid-flush: uWSGI's workers call exit() from their SIGINT handler, and
//   an exit flush re-entered on the thread that is already flushing would
//   deadlock on its own locks. Signals that come meanwhile are delivered
//   when it ends;
// - a default SIGTERM action is replaced by the module's
//   (termination_watch.h): a pre-forking server's master sends SIGTERM to a
//   worker already on its way out, after the interpreter has put back the
//   default action. The module's action only wakes its thread, so SIGTERM
//   stays open on the flushing thread while it stands: a SIGTERM that comes
//   then runs the exit flush on that thread and ends the process within the
//   exit window after it came, however many flushes overlap (blocked on
//   every flushing thread, it would wait for a moment when none flushes).
//   A handler someone installed stays (Python's own only notes the signal
//   for later). Holds nest across threads: the first replaces the default
//   action, the last puts it back.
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
  // SIGTERM back has no such thread: it gets the default action back.
  static void lock_for_fork();
  static void unlock_after_fork();
  static void reset_in_child() noexcept;

 private:
  sigset_t saved_mask_;
};

}  // namespace zelk::output
