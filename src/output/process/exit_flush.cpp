#include "output/process/exit_flush.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "logging/log.h"
#include "output/life/worker_life.h"
#include "output/process/activations.h"
#include "output/process/termination_hold.h"
#include "output/queue/loss_account.h"
#include "output/queue/output_queue.h"

namespace zelk::output {
namespace {

using Clock = WorkerLife::Clock;
using logging::kTargetOutput;
using logging::Level;

// Longer waits are cut to this: a deadline must stay within the clock's range.
constexpr std::chrono::hours kLongestFlush{24 * 365};

// The moments of one exit follow each other: they share one kExitFlushTime,
// counted from the first of them.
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

// Flushes until the deadline; returns the documents left.
std::size_t flush_until(Clock::time_point deadline) {
  OutputQueue& queue = output_queue();
  // A forked child's workers start at its first need; one that recorded
  // nothing starts none.
  if (!queue.idle()) activations().start_inherited();
  (void)worker_life().flush(deadline, [&] { return queue.idle(); });
  return queue.held_documents();
}

// Set by the first activate (and so inherited by a forked child). Documents
// of a process that never activated are nobody's loss: no line for them.
std::atomic<bool> output_activated{false};

// A flush called in a loop says what it left at most once an interval.
LineLimit flush_line_limit;

// An exit says once what it leaves, when nothing more can be delivered: a
// moment that came before the workers' close could still see documents
// delivered after its line, and a count said twice is counted twice.
std::atomic<bool> exit_loss_reported{false};

// Whether this call wrote the line.
bool report_exit_loss() {
  OutputQueue& queue = output_queue();
  queue.report_losses();
  const std::size_t left = queue.held_documents();
  if (left == 0 || !output_activated.load()) return false;
  if (exit_loss_reported.exchange(true)) return false;
  ZELK_LOG(Level::Warn, kTargetOutput, "Process exits with ", left,
           " documents undelivered: they are lost");
  return true;
}

// Whether this thread is inside an exit-time flush. A handler that calls
// exit() from a signal the hold does not block would re-enter the exit's
// hooks here, on locks this thread already holds: the nested call leaves.
thread_local bool exiting_here = false;

class ExitStep {
 public:
  ExitStep() noexcept : nested_(exiting_here) { exiting_here = true; }
  ~ExitStep() { leave(); }
  ExitStep(const ExitStep&) = delete;
  ExitStep& operator=(const ExitStep&) = delete;
  bool nested() const noexcept { return nested_; }
  // The step holds nothing any more: an exit() that a handler makes from
  // now on is an exit of its own, and runs the exit's hooks in full.
  void leave() noexcept { exiting_here = nested_; }

 private:
  bool nested_;
};

// Exit flushes under way, their loss lines included. The moments share the
// window and the line: a SIGTERM's flush and an exit moment on another
// thread end together, and the one that writes the line may be the other.
// The SIGTERM's waits for them before the process dies.
std::atomic<int> exit_flushes_running{0};

// Set once a SIGTERM's flush began: the process is to end by that signal.
std::atomic<bool> termination_begun{false};

class RunningExitFlush {
 public:
  RunningExitFlush() noexcept { exit_flushes_running.fetch_add(1); }
  ~RunningExitFlush() { exit_flushes_running.fetch_sub(1); }
  RunningExitFlush(const RunningExitFlush&) = delete;
  RunningExitFlush& operator=(const RunningExitFlush&) = delete;
};

// An exit moment: flushes, says what was lost meanwhile, and `then` (the
// last moment's close and its line of what is left), all before a stop
// signal held back meanwhile is delivered. Such a signal's handler may call
// exit(): the step is left first, so that the exit's last moment then runs.
template <class Then>
void exit_moment(ExitStep& step, Then then) {
  RunningExitFlush running;
  TerminationHold hold;
  (void)flush_until(exit_deadline() - kCloseReserve);
  output_queue().report_losses();
  then();
  step.leave();
}

void close_workers() {
  worker_life().close(std::max(exit_deadline(), Clock::now() + kCloseReserve));
}

}  // namespace

std::size_t flush(std::chrono::nanoseconds timeout) noexcept {
  try {
    TerminationHold hold;
    const auto wait =
        std::clamp<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds{0}, kLongestFlush);
    const std::size_t left = flush_until(Clock::now() + wait);
    // A process may end without exit handlers after a flush (os._exit): what
    // was lost is said now, not up to an interval later.
    output_queue().report_losses();
    if (left > 0 && output_activated.load() && flush_line_limit.take(LineLimit::Clock::now())) {
      ZELK_LOG(Level::Warn, kTargetOutput, "Flush ended with ", left, " documents undelivered");
    }
    return left;
  } catch (...) {
    // Locking can only fail on a broken mutex.
    return 0;
  }
}

void flush_at_interpreter_exit() noexcept {
  ExitStep step;
  if (step.nested()) return;
  try {
    exit_moment(step, [] {});
  } catch (...) {
    // As above: exit goes on without the flush.
  }
}

void flush_at_termination() noexcept {
  termination_begun.store(true);
  flush_at_interpreter_exit();  // the same flush, for a signal that ends the process after it
  // Bounded: an exit moment that opened a window of its own is cut short.
  const auto limit = Clock::now() + kCloseReserve;
  while (exit_flushes_running.load() > 0 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

TerminationAccount::TerminationAccount() noexcept {
  try {
    // Held out of the gate, no worker delivers what the line counts.
    worker_life().hold(kCloseReserve);
    reported_ = report_exit_loss();
  } catch (...) {
    // Locking can only fail on a broken mutex.
  }
}

TerminationAccount::~TerminationAccount() {
  // The signal went to someone else's action: the process goes on, and its
  // exit says again what it leaves then.
  if (reported_) exit_loss_reported.store(false);
  worker_life().resume();
}

void flush_at_finalization() noexcept {
  flush_at_interpreter_exit();  // the same flush, one moment later
}

void flush_at_exit() noexcept {
  ExitStep step;
  if (step.nested()) return;
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  try {
    exit_moment(step, [] {
      close_workers();
      (void)report_exit_loss();
    });
  } catch (...) {
  }
  // A SIGTERM taken meanwhile ends the process, on the watch's thread, once
  // the exit moments are over; this exit() would otherwise end it first, and
  // with another status. Bounded: its action may have gone to someone else.
  if (termination_begun.load()) std::this_thread::sleep_for(kCloseReserve * 2);
}

void note_activated() noexcept {
  output_activated.store(true);
}

void close_workers_at_tls_cleanup() noexcept {
  if (exiting_here) return;  // exit() re-entered while this thread flushes
  try {
    close_workers();
  } catch (...) {
  }
}

}  // namespace zelk::output
