// The life of the output workers: what each one is doing, when it may run,
// and what stop, exit and fork do to it. One component owns all of it (the
// gate every worker passes to run, and the wake-up of its waits) so that the
// rules below hold in one place.
//
// A worker is "active" from the moment it leaves a wait until it enters the
// next one. Only an active worker calls into the TLS library, writes
// documents, logs or touches the queue; every blocking wait (a socket, a
// pause, name resolution) happens outside, with the socket non-blocking, so
// that no worker ever blocks inside TLS code.
//
// The states, with what stop, exit and fork meet in each, are listed in
// worker_state.h (kWorkerStateRules), the one place that says so; every
// change of state goes through WorkerLife::transition_locked, which a test
// can trace.
//
// "Parks" means blocks for good on this object, which is never destroyed:
// the process's end takes the thread with its TLS state, and nothing of it
// is freed while the TLS library tears itself down. A fork() waits until no
// worker is active, so the child never inherits a TLS lock held by a worker
// thread that does not exist there; the child starts with no worker.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "output/life/worker_state.h"
#include "output/net/outcome.h"

namespace zelk::output {

class WorkerHandle;

// Sees every change of a worker's state, in order; see WorkerLife::trace_states.
using WorkerStateTrace = void (*)(void* context, const WorkerHandle& worker, WorkerState from,
                                  WorkerState to);

class WorkerLife {
 public:
  using Clock = std::chrono::steady_clock;

  WorkerLife();
  WorkerLife(const WorkerLife&) = delete;
  WorkerLife& operator=(const WorkerLife&) = delete;
  // Only lives that no worker can reach any more may be destroyed (tests).
  ~WorkerLife();

  // --- For the exit path, fork and tests ----------------------------------------------------

  // While any flush is under way, connected workers send on the connection
  // they have instead of replacing it first.
  bool flushing() const;

  // Begins a flush, wakes the workers' pauses at once, and waits until
  // `drained()` holds, no worker can still deliver (all backing off, parked
  // or ended), or the deadline passes; then ends it. Returns drained(). Any
  // number may run at once, from any thread.
  template <class Drained>
  bool flush(Clock::time_point deadline, Drained drained);

  // Closes the gate for good. First no new work begins: a worker parks at
  // its next wait or when it would take another document, except in an
  // exchange under way (writing its document, awaiting its reply), which
  // is given a short grace (a quarter of a second, at most half the time
  // to the deadline) to settle its document. Then every worker parks at its
  // next wait or attempt to run: wakes every wait, and waits until no worker
  // is active or the deadline passes. Later calls only wait.
  void close(Clock::time_point deadline);
  bool closed() const;

  // Tells every worker to end: each wait ends Stopped, and its caller hands
  // that on until the worker's loop returns: the worker unwinds like any
  // function, freeing what it holds on the way. (At exit a worker parks
  // instead and never returns.)
  void stop_workers();

  // Workers that exist, in each state; for tests and the exit log.
  std::size_t count(WorkerState state) const;

  // Holds every worker out of active work (fork's prepare step): returns
  // once none is active, or after `limit`, with the gate held shut until
  // resume(). The lock stays held in between.
  void hold(std::chrono::milliseconds limit);
  void resume();
  // In a forked child: no worker exists here; the gate is open and the
  // parent's wake-up is left to the parent.
  void reset_in_child() noexcept;

  // Has `trace` called with every change of state of this life's workers
  // from now on (nullptr: none), so that a test can follow a worker through
  // its states. It is called under the life's lock, in the order of the
  // changes: it must be quick and must not call into the life. Unset, a
  // change costs one test of a pointer. A worker starts Connecting; that is
  // not a change.
  void trace_states(WorkerStateTrace trace, void* context);

 private:
  friend class WorkerHandle;

  // The gate: waits while held, parks when closed, says Stopped when stopping.
  Outcome<void> enter(std::unique_lock<std::mutex>& lock, WorkerHandle& worker);
  [[noreturn]] void park(std::unique_lock<std::mutex>& lock, WorkerHandle& worker);
  // The one place where a worker's state changes.
  void transition_locked(WorkerHandle& worker, WorkerState next) noexcept;
  void wake() noexcept;
  int wake_fd() noexcept;
  bool none_can_deliver_locked() const noexcept;
  std::size_t exchanges_under_way_locked() const noexcept;

  mutable std::mutex mutex_;
  // Every change (a state, a worker leaving or entering the gate) wakes the
  // waits on this: a flush, a close, a fork's hold, the gate.
  std::condition_variable changed_;
  // The workers' pauses wait on this instead, woken only by what ends a
  // pause (a stop, the close, a flush begun): with many workers, each change
  // would otherwise wake every paused one.
  std::condition_variable pausing_;
  std::array<std::size_t, kWorkerStateCount> in_state_{};
  std::size_t active_ = 0;
  bool held_ = false;
  bool draining_ = false;  // closing: no new work, exchanges under way finish
  bool closed_ = false;
  bool stopping_ = false;
  std::size_t flushes_under_way_ = 0;
  // Counts the flushes begun, so that a pause wakes for one that began after
  // its worker last looked, even if it has already ended.
  std::uint64_t flushes_begun_ = 0;
  int wake_fd_ = -1;  // readable once stopping or closed
  WorkerStateTrace trace_ = nullptr;
  void* trace_context_ = nullptr;
};

// One worker's membership, made before its thread starts (so that an exit
// flush already counts it) and given to the thread. The worker starts
// active, in the Connecting state.
class WorkerHandle {
 public:
  explicit WorkerHandle(WorkerLife& life);
  // A new worker's membership, unless the life is closed (the process is
  // exiting: Closed) or its workers are told to stop (Stopped).
  static Outcome<WorkerHandle> join(WorkerLife& life);
  ~WorkerHandle();
  WorkerHandle(WorkerHandle&& other) noexcept;
  WorkerHandle& operator=(WorkerHandle&&) = delete;
  WorkerHandle(const WorkerHandle&) = delete;

  WorkerLife& life() const noexcept { return *life_; }
  // Moves this worker into `next` (WorkerLife::transition_locked).
  void enter_state(WorkerState next);
  WorkerState state() const;

  // Whether a flush is under way. A later sleep_for(..., wake_on_flush)
  // wakes for any flush that begins after this look.
  bool look_for_flush();

  // Waits outside the gate until `fd` is ready for `events` (poll flags):
  // Done. Failed when the deadline passes (a time-out's text) or poll fails;
  // Stopped when the workers are told to stop meanwhile.
  Outcome<void> wait_socket(int fd, short events, WorkerLife::Clock::time_point deadline);

  // Sleeps outside the gate for `duration`, or less when the workers are
  // stopped or closed off, or (wake_on_flush) when a flush has begun since
  // this worker's last look_for_flush(). Done, or Stopped.
  Outcome<void> sleep_for(std::chrono::nanoseconds duration, bool wake_on_flush);

  // Runs a blocking call that uses nothing exit or fork tears down (name
  // resolution) outside the gate. Its outcome, or Stopped when the workers
  // were told to stop meanwhile.
  template <class Call>
  auto outside(Call call) -> decltype(call());

 private:
  friend class WorkerLife;
  struct Locked {};
  // Joins `life`, whose lock the caller holds.
  WorkerHandle(WorkerLife& life, Locked) noexcept;
  void leave();
  Outcome<void> enter();

  WorkerLife* life_;
  WorkerState state_ = WorkerState::Connecting;
  bool active_ = true;
  std::uint64_t flushes_seen_ = 0;
};

// The process's one life, made on first use and never destroyed: a parked
// worker waits on it while the process exits.
WorkerLife& worker_life();

template <class Drained>
bool WorkerLife::flush(Clock::time_point deadline, Drained drained) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++flushes_under_way_;
  ++flushes_begun_;
  changed_.notify_all();
  pausing_.notify_all();
  // Settling an entry is followed by a state change, which notifies; the
  // slice only bounds how late an append from another thread is seen.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  while (!drained() && !none_can_deliver_locked()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    changed_.wait_until(lock, std::min(deadline, now + kSlice));
  }
  --flushes_under_way_;
  lock.unlock();
  return drained();
}

template <class Call>
auto WorkerHandle::outside(Call call) -> decltype(call()) {
  leave();
  std::optional<decltype(call())> result;
  try {
    result.emplace(call());
  } catch (...) {
    // Out of memory: the worker goes back in before the error unwinds it,
    // unless it was told to stop meanwhile, which wins.
    if (!enter()) return Failure::stopped();
    throw;
  }
  if (!enter()) return Failure::stopped();
  return std::move(*result);
}

}  // namespace zelk::output
