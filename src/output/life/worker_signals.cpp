/*
 * Construction swaps the calling thread's signal mask and destruction puts the saved one back, so
 * both must run on the same thread, after the threads meant to inherit the mask have been started.
 */
#include "output/life/worker_signals.h"

#include <pthread.h>

#include <initializer_list>

namespace zelk::output {

ThreadsStartWithSignalsBlocked::ThreadsStartWithSignalsBlocked() noexcept {
  sigset_t blocked;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
    sigdelset(&blocked, fault);
  }
  pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
}

ThreadsStartWithSignalsBlocked::~ThreadsStartWithSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void block_sigpipe_on_this_thread() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // SIG_BLOCK adds to the mask, so signals already blocked stay blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace zelk::output
