#include "output/exit_flush.h"

#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "output/output_queue.h"
#include "output/tls_context.h"

namespace zelk::output {
namespace {

volatile std::sig_atomic_t termination_requested = 0;

void note_termination(int) {
  termination_requested = 1;
}

// Holds back a SIGTERM that arrives while the flush runs, and delivers it
// when the flush ends. By then the interpreter has put back the default
// action, and a pre-forking server's master sends SIGTERM to a worker that
// is already on its way out (recycled, or stopped twice): without this, the
// flush would die with it. Only the default action is replaced; a handler
// someone installed stays as it is.
class TerminationHeldBack {
 public:
  TerminationHeldBack() {
    struct sigaction current {};
    if (sigaction(SIGTERM, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction noting {};
    noting.sa_handler = &note_termination;
    sigemptyset(&noting.sa_mask);
    noting.sa_flags = SA_RESTART;
    active_ = sigaction(SIGTERM, &noting, nullptr) == 0;
  }
  ~TerminationHeldBack() {
    if (!active_) return;
    (void)std::signal(SIGTERM, SIG_DFL);
    if (termination_requested) (void)std::raise(SIGTERM);
  }
  TerminationHeldBack(const TerminationHeldBack&) = delete;
  TerminationHeldBack& operator=(const TerminationHeldBack&) = delete;

 private:
  bool active_ = false;
};

}  // namespace

void flush_at_exit() noexcept {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  TerminationHeldBack held_back;
  try {
    OutputQueue& queue = output_queue();
    (void)queue.flush(OutputQueue::Clock::now() + kExitFlushTime);
    // Workers left alone would go on using the TLS library while the exit
    // tears it down; stopped, they hold still until the process is gone.
    queue.stop_workers(/*at_exit=*/true);
  } catch (...) {
    // Locking can only fail on a broken mutex: exit goes on without the flush.
  }
}

void register_exit_flush() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      init_tls_library();
      // Without it only the interpreter's exit hook flushes; nothing to add.
      (void)std::atexit(&flush_at_exit);
    });
  } catch (...) {
    // call_once reports a failure to start a thread-safe wait; the
    // interpreter's exit hook still flushes.
  }
}

}  // namespace zelk::output
