// The module's process hooks, in the order they must run.
//
// fork(): one pthread_atfork registration. Before the fork, in the parent:
//   1. the output's locks (output/process/fork_steps.h): its activations,
//      its workers held out of active work, its queue, the SIGTERM hold and
//      watch;
//   2. the logger's line lock, last: holding the workers out waits for each
//      active worker to reach its next wait, and an active worker may log on
//      its way there; with the line lock taken first, it never would.
// After the fork, the parent lets them go in reverse. The child lets the
// line lock go, forgets the parent's block maker (a thread it does not
// have), then resets the output: an empty queue, no worker, the parent's
// activations waiting for its first need.
//
// Exit: three flushes, each a backstop for the one before
// (output/process/exit_flush.h):
//   1. among the interpreter's exit callbacks (Python's atexit), registered
//      after the first activate that started workers: a server's signal
//      handlers still stand then;
//   2. at the end of finalization (Py_AtExit), registered at import;
//   3. at the C library's exit(), registered at the first activate: flushes,
//      then closes the workers off. The TLS library is initialized just
//      before, so that its own exit handler, registered earlier, runs after
//      ours; and the close is hung inside the library's clean-up too, for
//      when that runs first.
//
// SIGTERM: at each activate that started workers, where SIGTERM has the
// default action then, the module's own action, which turns it into the
// exit flush and then the same death (output/process/termination_watch.h).
// A handler the application installs, before or after, is left alone.
#include "init/process_hooks.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <cstdlib>
#include <mutex>

#include "core/nodes/block_reserve.h"
#include "init/gil_guarded.h"
#include "init/py_ref.h"
#include "logging/log.h"
#include "output/process/exit_flush.h"
#include "output/process/fork_steps.h"
#include "output/process/termination_watch.h"
#include "output/tls/tls_context.h"

namespace zelk::init {
namespace {

void prepare_fork() noexcept {
  output::prepare_fork();
  logging::lock_lines_for_fork();
}

void after_fork_in_parent() noexcept {
  logging::unlock_lines_after_fork();
  output::after_fork_in_parent();
}

void after_fork_in_child() noexcept {
  logging::unlock_lines_after_fork();
  core::block_reserve::forget_maker_in_child();
  output::after_fork_in_child();
}

// Not noexcept: taking the GIL back may end a thread that called it (py_ref.h).
PyObject* flush_at_interpreter_exit(PyObject*, PyObject*) {
  {
    ReleasedGil released;
    output::flush_at_interpreter_exit();
  }
  Py_RETURN_NONE;
}

// Lives for the whole process: the registered function points into it.
PyMethodDef exit_flush_method = {"_flush_at_exit", &flush_at_interpreter_exit, METH_NOARGS,
                                 nullptr};

}  // namespace

void install_process_hooks() noexcept {
  output::make_process_objects();
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      (void)pthread_atfork(&prepare_fork, &after_fork_in_parent, &after_fork_in_child);
      Py_AtExit(&output::flush_at_finalization);
    });
  } catch (...) {
    // call_once fails only when it cannot wait; the import goes on.
  }
}

void install_exit_hooks() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      output::init_tls_library();
      (void)OPENSSL_atexit(&output::close_workers_at_tls_cleanup);
      (void)std::atexit(&output::flush_at_exit);
    });
  } catch (...) {
    // As above: the interpreter's exit hooks still flush.
  }
}

void install_termination_watch() noexcept {
  output::watch_termination();
}

void install_interpreter_exit_hook() noexcept {
  static GilGuarded<bool> registered_flag;
  bool& registered = registered_flag.get();
  if (registered) return;
  OwnedRef function = OwnedRef::steal(PyCFunction_NewEx(&exit_flush_method, nullptr, nullptr));
  OwnedRef atexit = OwnedRef::steal(PyImport_ImportModule("atexit"));
  OwnedRef done;
  if (function && atexit) {
    done = OwnedRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
  }
  if (!done) {
    PyErr_Clear();  // activation goes on; finalization and exit() still flush
    return;
  }
  registered = true;
}

}  // namespace zelk::init
