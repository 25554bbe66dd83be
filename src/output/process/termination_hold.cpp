#include "output/process/termination_hold.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstddef>
#include <initializer_list>
#include <mutex>

namespace zelk::output {
namespace {

volatile std::sig_atomic_t termination_requested = 0;

void note_termination(int) {
  termination_requested = 1;
}

// Made before any code runs (std::mutex is constant-initialized and has no
// destructor to run at exit), so that fork's prepare step never makes it.
std::mutex hold_lock;
std::size_t holders = 0;
bool replaced = false;  // whether the first holder replaced a default action

}  // namespace

TerminationHold::TerminationHold() noexcept {
  sigset_t stops;
  sigemptyset(&stops);
  for (int stop : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&stops, stop);
  pthread_sigmask(SIG_BLOCK, &stops, &saved_mask_);

  std::lock_guard<std::mutex> guard(hold_lock);
  if (holders++ > 0) return;
  struct sigaction current {};
  if (sigaction(SIGTERM, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction noting {};
  noting.sa_handler = &note_termination;
  sigemptyset(&noting.sa_mask);
  noting.sa_flags = SA_RESTART;
  termination_requested = 0;
  replaced = sigaction(SIGTERM, &noting, nullptr) == 0;
}

TerminationHold::~TerminationHold() {
  bool raise_now = false;
  {
    std::lock_guard<std::mutex> guard(hold_lock);
    if (--holders == 0 && replaced) {
      replaced = false;
      // Put back only our own action: someone may have installed theirs since.
      struct sigaction current {};
      if (sigaction(SIGTERM, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
          current.sa_handler == &note_termination) {
        (void)std::signal(SIGTERM, SIG_DFL);
        raise_now = termination_requested != 0;
      }
    }
  }
  // What came while blocked here is delivered now, the flush done.
  pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  if (raise_now) (void)std::raise(SIGTERM);
}

void TerminationHold::lock_for_fork() {
  hold_lock.lock();
}

void TerminationHold::unlock_after_fork() {
  hold_lock.unlock();
}

void TerminationHold::reset_in_child() noexcept {
  if (replaced) (void)std::signal(SIGTERM, SIG_DFL);
  replaced = false;
  holders = 0;
  termination_requested = 0;
  hold_lock.unlock();
}

}  // namespace zelk::output
