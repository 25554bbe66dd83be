// Every hook the module hangs on the process: fork()'s steps, the exit's
// flushes and the workers' close, the SIGTERM action. Registered here and
// nowhere else, so that their order is written down once (process_hooks.cpp
// says why it is so).
#pragma once

namespace zelk::init {

// At import, on the importing thread: fork()'s steps for every subsystem, and
// the flush at the end of interpreter finalization.
void install_process_hooks() noexcept;

// At each activate, before the output starts its workers (once per process):
// the flush and close at the C library's exit().
void install_exit_hooks() noexcept;

// After an activate that started workers, with the GIL held (once per
// process): the flush among the interpreter's exit callbacks. A failure
// leaves the later hooks.
void install_interpreter_exit_hook() noexcept;

// After each activate that started workers: the SIGTERM watch's thread and,
// where SIGTERM has the default action then, the module's action.
void install_termination_watch() noexcept;

}  // namespace zelk::init
