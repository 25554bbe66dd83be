// Sending what is queued when the process exits.
//
// Covered: interpreter finalization (the module registers flush_at_exit
// with Py_AtExit: a script that returns, sys.exit, an uncaught exception)
// and the C library's exit() without finalization (registered with atexit
// by the first activate). Not covered: os._exit, fatal signals, SIGKILL.
#pragma once

#include <chrono>

namespace zelk::output {

// How long an exiting process gives its connected workers, in all, to send
// what is queued.
inline constexpr std::chrono::seconds kExitFlushTime{5};

// Lets every worker that has an authenticated connection send what is
// queued, the entry it is sending included, for at most kExitFlushTime;
// then tells every worker to end. Never waits for a worker that is
// connecting, waiting to reconnect or ended. A SIGTERM whose action is the
// default one is held back while the flush runs and delivered after it.
// Runs once per process (later calls return at once) and needs no
// interpreter.
void flush_at_exit() noexcept;

// Registers flush_at_exit with the C library's atexit, once per process.
// The TLS library is initialized first, so that its own exit handler, which
// runs after ours, is registered before it.
void register_exit_flush() noexcept;

}  // namespace zelk::output
