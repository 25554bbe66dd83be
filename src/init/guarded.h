// Runs a module entry's body so that no C++ exception unwinds through the
// interpreter's frames: each becomes the Python error it stands for.
//
// All but one: the unwind of a thread that CPython ends (pthread_exit, when
// a daemon thread takes the GIL back during finalization, in a ReleasedGil
// or in Python code a conversion runs) must go on through the interpreter's
// frames to the thread's end. Caught and not thrown again, or met by a
// noexcept frame, it aborts the process; so neither this nor the entries
// that call it are noexcept.
#pragma once

#include <exception>
#include <new>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "init/py_ref.h"

namespace zelk::init {

// A forced unwind has no C++ object: the runtime binds the catch's
// reference below to null, as in its own threads, which UBSan's check of
// reference bindings (null and alignment, one check in GCC) flags. The
// body is not inlined into a function whose sanitizers differ, so it keeps
// its checks.
#if defined(__clang__)
#define ZELK_FORCED_UNWIND_CATCHER [[clang::no_sanitize("null", "alignment")]]
#elif defined(__GNUC__)
#define ZELK_FORCED_UNWIND_CATCHER [[gnu::no_sanitize("null,alignment")]]
#else
#define ZELK_FORCED_UNWIND_CATCHER
#endif

template <class Body>
ZELK_FORCED_UNWIND_CATCHER PyObject* guarded(Body&& body) {
  try {
    return body();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: let it end
#endif
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_SystemError, "zelkagent_core internal error: %s", error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "zelkagent_core internal error");
  }
  return nullptr;
}

}  // namespace zelk::init
