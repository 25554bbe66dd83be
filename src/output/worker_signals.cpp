/*
 * Adds SIGPIPE to the calling thread's blocked signals; SIG_BLOCK keeps those already blocked.
 */
#include "output/worker_signals.h"

#include <pthread.h>
#include <signal.h>

namespace zelk::output {

void block_sigpipe_on_this_thread() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace zelk::output
