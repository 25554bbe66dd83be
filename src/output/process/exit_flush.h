// Sending what is queued: on request (flush) and as the process exits, and
// closing the workers off before the TLS library tears itself down.
//
// An exit flushes at three moments, each a backstop for the one before:
//   1. the interpreter's exit callbacks (Python's atexit, registered by the
//      first activate): the server's signal handlers still stand, so a
//      SIGTERM from its master while documents drain ends nothing;
//   2. the end of interpreter finalization (Py_AtExit): by then the default
//      signal actions are back;
//   3. the C library's exit() (atexit, registered by the first activate),
//      with or without an interpreter: flushes, then closes the workers off.
// They share one kExitFlushTime. Each that ends with documents left logs
// their count before it returns. Not covered: os._exit, fatal signals,
// SIGKILL.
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
// logs their count when there are any in a process that activated. SIGTERM is held back meanwhile
// (termination_hold.h). Needs no interpreter; any thread, any number of
// times.
std::size_t flush(std::chrono::nanoseconds timeout) noexcept;

// Moment 1 above. Only flushes: the workers go on afterwards.
void flush_at_interpreter_exit() noexcept;

// Moment 2 above. Only flushes: an embedding program that finalizes the
// interpreter and starts it again keeps working workers.
void flush_at_finalization() noexcept;

// Moment 3 above: flushes within what is left of the exit's time, then
// closes the workers' gate (worker_life.h): once it returns, no worker is
// inside the TLS library or touches anything the exit tears down, and none
// ever will again. Runs once per process.
void flush_at_exit() noexcept;

// Registers flush_at_exit with the C library's atexit, and the gate's close
// with the TLS library's own clean-up, once per process. The TLS library is
// initialized first, so that its exit handler, registered before ours, runs
// after it; the close registered inside the library's clean-up holds
// whichever of the two runs first.
void register_exit_flush() noexcept;

}  // namespace zelk::output
