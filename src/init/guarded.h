// Runs a module entry's body so that no C++ exception unwinds through the
// interpreter's frames: each becomes the Python error it stands for.
#pragma once

#include <exception>
#include <new>

#include "init/py_ref.h"

namespace zelk::init {

template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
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
