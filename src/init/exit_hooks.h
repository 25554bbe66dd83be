// The interpreter's side of the exit flush (output/exit_flush.h): the hooks
// that only code holding the interpreter can register.
#pragma once

namespace zelk::init {

// At import: the flush at the end of finalization (Py_AtExit).
void register_finalization_flush() noexcept;

// At the first activate, with the GIL held: the flush among the
// interpreter's exit callbacks (the atexit module), which run while the
// server's signal handlers still stand. A failure leaves the later hooks.
void register_interpreter_exit_flush() noexcept;

}  // namespace zelk::init
