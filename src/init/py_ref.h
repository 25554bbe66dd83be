// Typed Python references: OwnedRef releases what it holds; borrowed
// references stay plain PyObject* and are never released by us.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zelk::init {

class OwnedRef {
 public:
  OwnedRef() noexcept = default;
  // Takes over a new reference (null allowed, e.g. after a failed call).
  static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
  static OwnedRef share(PyObject* object) noexcept {
    Py_XINCREF(object);
    return OwnedRef(object);
  }

  OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  ~OwnedRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller (e.g. as a function's result).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Lets other Python threads run while a native wait lasts; the wait must
// touch no Python object.
//
// Taking the GIL back can end the thread: a daemon thread that does so
// while the interpreter finalizes is ended by CPython with pthread_exit,
// which unwinds its stack. So the destructor may let that unwind through
// (noexcept(false)); a noexcept frame would turn it into std::terminate and
// abort the host. The scope of a ReleasedGil must therefore throw nothing
// else: only noexcept calls inside it.
class ReleasedGil {
 public:
  ReleasedGil() noexcept : saved_(PyEval_SaveThread()) {}
  ~ReleasedGil() noexcept(false) { PyEval_RestoreThread(saved_); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace zelk::init
