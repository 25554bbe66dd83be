#include "output/termination_hold.h"

#include <signal.h>

#include <csignal>
#include <cstddef>
#include <mutex>

namespace zelk::output {
namespace {

volatile std::sig_atomic_t termination_requested = 0;

void note_termination(int) {
  termination_requested = 1;
}

// Never destroyed: a hold may end during the exit, after static destructors.
std::mutex& hold_mutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}
std::size_t holders = 0;
bool replaced = false;  // whether the first holder replaced a default action

}  // namespace

TerminationHold::TerminationHold() noexcept {
  std::lock_guard<std::mutex> guard(hold_mutex());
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
    std::lock_guard<std::mutex> guard(hold_mutex());
    if (--holders > 0 || !replaced) return;
    replaced = false;
    // Put back only our own action: someone may have installed theirs since.
    struct sigaction current {};
    if (sigaction(SIGTERM, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == &note_termination) {
      (void)std::signal(SIGTERM, SIG_DFL);
      raise_now = termination_requested != 0;
    }
  }
  if (raise_now) (void)std::raise(SIGTERM);
}

}  // namespace zelk::output
