// Sending what is queued when the process exits, and closing the workers off
// before the TLS library tears itself down.
//
// Covered: interpreter finalization (the module registers
// flush_at_finalization with Py_AtExit: a script that returns, sys.exit, an
// uncaught exception) and the C library's exit(), with or without
// finalization (flush_at_exit, registered with atexit by the first
// activate). Not covered: os._exit, fatal signals, SIGKILL.
#pragma once

#include <chrono>

namespace zelk::output {

// How long an exiting process gives its workers, in all, to send what is
// queued and to step out of the TLS library.
inline constexpr std::chrono::seconds kExitFlushTime{5};

// Lets every worker that can still deliver (connected, or in the middle of
// a connection attempt) send what is queued, the entry it is sending
// included. Never waits for a worker that is backing off or ended. Only
// flushes: the workers go on afterwards, so that an embedding program that
// finalizes the interpreter and starts it again keeps working ones. Needs no
// interpreter.
void flush_at_finalization() noexcept;

// The process's real exit: flushes as above, within what is left of the
// same kExitFlushTime, logs how many documents stay undelivered (a process
// that never activated its output has nothing to report), then closes
// the workers' gate (worker_life.h): once it returns, no worker is inside
// the TLS library or touches anything the exit tears down, and none ever
// will again. A SIGTERM whose action is the default one is held back while
// it runs and delivered after it. Runs once per process.
void flush_at_exit() noexcept;

// Registers flush_at_exit with the C library's atexit, and the gate's close
// with the TLS library's own clean-up, once per process. The TLS library is
// initialized first, so that its exit handler, registered before ours, runs
// after it; the close registered inside the library's clean-up holds
// whichever of the two runs first.
void register_exit_flush() noexcept;

}  // namespace zelk::output
