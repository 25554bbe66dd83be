#include "output/process/termination_hold.h"

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <initializer_list>
#include <mutex>

#include "output/process/termination_watch.h"

namespace zelk::output {
namespace {

// Made before any code runs (std::mutex is constant-initialized and has no
// destructor to run at exit), so that fork's prepare step never makes it.
std::mutex hold_lock;
std::size_t holders = 0;
bool replaced = false;  // whether the first holder replaced a default action

}  // namespace

TerminationHold::TerminationHold() noexcept {
  // Blocked first: a handler that ran on this thread while it holds a lock
  // below could re-enter it.
  sigset_t stops;
  sigemptyset(&stops);
  for (int stop : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&stops, stop);
  pthread_sigmask(SIG_BLOCK, &stops, &saved_mask_);

  // A forked child's thread starts before its first flush needs it.
  start_inherited_watch();
  bool term_is_ours = false;
  try {
    std::lock_guard<std::mutex> guard(hold_lock);
    if (holders++ == 0) replaced = replace_default_action();
    term_is_ours = termination_action_is_ours();
  } catch (...) {
    // Locking can only fail on a broken mutex: SIGTERM stays blocked.
  }
  // The module's action is safe here; a thread that had SIGTERM blocked keeps it so.
  if (term_is_ours && sigismember(&saved_mask_, SIGTERM) == 0) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  }
}

TerminationHold::~TerminationHold() {
  try {
    std::lock_guard<std::mutex> guard(hold_lock);
    if (--holders == 0 && replaced) {
      replaced = false;
      put_back_default_action();
    }
  } catch (...) {
  }
  // What came while blocked here is delivered now, the flush done.
  pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

void TerminationHold::lock_for_fork() {
  hold_lock.lock();
}

void TerminationHold::unlock_after_fork() {
  hold_lock.unlock();
}

void TerminationHold::reset_in_child() noexcept {
  const bool put_back = replaced;
  replaced = false;
  holders = 0;
  hold_lock.unlock();
  if (put_back) put_back_default_action();  // the watch's lock is free again by now
}

}  // namespace zelk::output
