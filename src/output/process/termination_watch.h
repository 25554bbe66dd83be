// SIGTERM with the default action, turned into an exit flush first.
//
// A process with no SIGTERM handler of its own (waitress, a plain script,
// a job stopped by a container platform or systemd) would die at once: no
// exit hook runs, and what is queued is lost. Where SIGTERM has the default
// action at activate, the module puts its own in place. That action only
// writes a byte to a pipe (nothing else is safe in a signal handler: no
// lock, no allocation, no Python). A thread of the module's own, started
// with every signal blocked, waits on the pipe; when the byte comes it runs
// the exit flush (exit_flush.h: the same window and loss line as an
// ordinary exit), then puts back the default action and raises SIGTERM on
// itself, so that the process dies by SIGTERM as it would have and its
// parent sees the same status.
//
// The application's own handler always wins. One installed before activate
// is left alone: the module installs nothing. One installed after (Python's
// signal.signal, a server's set-up) replaces the module's: the module
// never takes SIGTERM back. A SIGTERM that came to the module's action and
// finds someone else's in place once the flush is over is passed on to it.
// SIGINT and every other signal are never touched.
//
// The same thread serves the SIGTERM hold (termination_hold.h): the
// default action it swaps for the duration of a flush is this one, so that
// a SIGTERM that comes meanwhile ends the process within the exit window
// after it came, however many flushes overlap.
//
// A forked child inherits the action but not the thread. Until the child
// starts its own (at its first need, as its workers), the action finds no
// thread and gives SIGTERM its default action at once: a child that
// recorded nothing has nothing to flush. The child gets a pipe of its own,
// so that its signals never wake its parent's thread.
#pragma once

#include <atomic>

namespace zelk::output {

// At activate: starts the thread (once per process) and, when SIGTERM has
// the default action, puts the module's action in its place. Needs no
// interpreter.
void watch_termination() noexcept;

// In a forked child of a process that watched: starts the child's thread,
// once. Anywhere else one relaxed load.
void start_inherited_watch_slow() noexcept;
extern std::atomic<bool> inherited_watch_pending;
inline void start_inherited_watch() noexcept {
  if (inherited_watch_pending.load(std::memory_order_relaxed)) start_inherited_watch_slow();
}

// For the SIGTERM hold. When SIGTERM has the default action, puts the
// module's in its place and returns true; the hold gives it back with
// put_back_default_action, unless activate has taken it for good meanwhile.
bool replace_default_action() noexcept;
void put_back_default_action() noexcept;
// Whether SIGTERM's action is the module's: then it is safe on any thread.
bool termination_action_is_ours() noexcept;

// Fork handlers (process.cpp).
void lock_watch_for_fork() noexcept;
void unlock_watch_after_fork() noexcept;
void reset_watch_in_child() noexcept;

}  // namespace zelk::output
