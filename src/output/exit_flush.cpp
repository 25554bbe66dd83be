#include "output/exit_flush.h"

#include <openssl/crypto.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "logging/log.h"
#include "output/output_queue.h"
#include "output/tls_context.h"
#include "output/worker_life.h"

namespace zelk::output {
namespace {

using Clock = WorkerLife::Clock;
using logging::kTargetOutput;
using logging::Level;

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

// Finalization and exit() follow each other in one exit: they share one
// kExitFlushTime, counted from the first of them.
std::atomic<Clock::rep> exit_started{0};

Clock::time_point exit_deadline() {
  const auto now = Clock::now();
  const Clock::time_point started{Clock::duration{exit_started.load()}};
  if (started.time_since_epoch().count() != 0 && now - started < kExitFlushTime) {
    return started + kExitFlushTime;
  }
  exit_started.store(now.time_since_epoch().count());
  return now + kExitFlushTime;
}

// What stepping out of the TLS library can take at most: active work never
// blocks, so this is only a reserve for a trust store being read.
constexpr std::chrono::milliseconds kCloseReserve{500};

void flush_until(Clock::time_point deadline) {
  OutputQueue& queue = output_queue();
  (void)worker_life().flush(deadline, [&] { return queue.idle(); });
}

void report_undelivered() {
  const std::size_t left = output_queue().held_documents();
  if (left == 0) return;
  ZELK_LOG(Level::Warn, kTargetOutput, "Process exits with ", left,
           " documents undelivered: they are lost");
}

void close_workers() {
  worker_life().close(std::max(exit_deadline(), Clock::now() + kCloseReserve));
}

}  // namespace

void flush_at_finalization() noexcept {
  TerminationHeldBack held_back;
  try {
    flush_until(exit_deadline() - kCloseReserve);
  } catch (...) {
    // Locking can only fail on a broken mutex: exit goes on without the flush.
  }
}

void flush_at_exit() noexcept {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  TerminationHeldBack held_back;
  try {
    const auto deadline = exit_deadline();
    flush_until(deadline - kCloseReserve);
    report_undelivered();
    close_workers();
  } catch (...) {
    // As above.
  }
}

void register_exit_flush() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      init_tls_library();
      (void)worker_life();
      // Inside the library's own clean-up: holds even when its exit handler
      // runs before ours (someone initialized it after us, or exit() came
      // from a thread while ours had not been reached).
      (void)OPENSSL_atexit([] {
        try {
          close_workers();
        } catch (...) {
        }
      });
      (void)std::atexit(&flush_at_exit);
    });
  } catch (...) {
    // call_once reports a failure to start a thread-safe wait; the
    // interpreter's exit hook still flushes.
  }
}

}  // namespace zelk::output
