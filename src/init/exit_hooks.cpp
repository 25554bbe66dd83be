#include "init/exit_hooks.h"

#include "init/py_ref.h"
#include "output/process/exit_flush.h"

namespace zelk::init {
namespace {

PyObject* flush_at_interpreter_exit(PyObject*, PyObject*) noexcept {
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

void register_finalization_flush() noexcept {
  Py_AtExit(&output::flush_at_finalization);
}

void register_interpreter_exit_flush() noexcept {
  static bool registered = false;  // guarded by the GIL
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
