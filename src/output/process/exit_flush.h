// Sending what is queued: on request (flush) and as the process exits, and
// closing the workers off before the TLS library tears itself down.
//
// An exit flushes at three moments, each a backstop for the one before:
//   1. the interpreter's exit callbacks (Python's atexit): the server's
//      signal handlers still stand, so a SIGTERM from its master while
//      documents drain ends nothing;
//   2. the end of interpreter finalization (Py_AtExit): by then the default
//      signal actions are back;
//   3. the C library's exit(), with or without an interpreter: flushes, then
//      closes the workers off.
// The module registers them (init/process_hooks.cpp).
// They share one kExitFlushTime. Each logs the losses not reported yet
// (output/queue/loss_account.h) before it returns; the documents left are
// logged once, by the last, after the workers' close, when none can be
// delivered any more. Not covered: os._exit, fatal signals, SIGKILL.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelk::output {

// How long an exiting process gives its workers, in all, to send what is
// queued and to step out of the TLS library; also the flush call's default.
inline constexpr std::chrono::seconds kExitFlushTime{5};

// Wakes the workers and waits until nothing is queued and every document
// taken has its answer, no worker can still deliver (none connected or
// connecting: all backing off from an unreachable collector, or none
// activated), or `timeout` passes. A forked child's inherited workers start
// first if documents wait. Returns the documents still undelivered, and
// logs their count when there are any in a process that activated (at most
// once every kLossLineInterval), after the losses not reported yet. A
// SIGTERM meanwhile is held back or turned into the exit flush
// (termination_hold.h). Needs no interpreter; any thread, any number of
// times.
std::size_t flush(std::chrono::nanoseconds timeout) noexcept;

// Moment 1 above. Only flushes: the workers go on afterwards.
void flush_at_interpreter_exit() noexcept;

// Moment 2 above. Only flushes: an embedding program that finalizes the
// interpreter and starts it again keeps working workers.
void flush_at_finalization() noexcept;

// A SIGTERM that the module's action took (termination_watch.h), on the
// watch's thread: flushes as an exit does, in the same window (shared with
// the moments above when they have begun) and with the same loss line, then
// waits (half a second at most) for an exit moment under way on another
// thread, which may be the one writing that line; the caller then ends the
// process by SIGTERM.
void flush_at_termination() noexcept;

// After flush_at_termination, while the caller ends the process: holds the
// workers out of delivery (as fork does) and logs the documents left as
// lost, once, as an exit would. Given back, the workers go on: the signal
// went to an action the application installed meanwhile.
class TerminationAccount {
 public:
  TerminationAccount() noexcept;
  ~TerminationAccount();
  TerminationAccount(const TerminationAccount&) = delete;
  TerminationAccount& operator=(const TerminationAccount&) = delete;

 private:
  bool reported_ = false;
};

// Moment 3 above: flushes within what is left of the exit's time, then
// closes the workers' gate (worker_life.h): once it returns, no worker is
// inside the TLS library or touches anything the exit tears down, and none
// ever will again. Then logs the documents left as lost. When a SIGTERM's
// flush has begun, then waits (a second at most) for the watch to end the
// process by that signal, which exit() would otherwise end first, with
// another status. Runs once per process.
void flush_at_exit() noexcept;

// Marks the process as one that activated (a forked child inherits it): only
// such a process logs documents left by a flush or an exit as lost.
void note_activated() noexcept;

// The workers' close alone, for the TLS library's own clean-up: it holds
// when that clean-up runs before flush_at_exit (the library initialized by
// someone after us, or exit() called from a thread while ours had not been
// reached).
void close_workers_at_tls_cleanup() noexcept;

}  // namespace zelk::output
