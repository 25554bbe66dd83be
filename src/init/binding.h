// Binds positional and keyword arguments to a function's parameters.
#pragma once

#include "init/py_ref.h"

namespace zelk::init {

struct Param {
  const char* name;
  bool optional;
};

// A function's constant parameter table. `names` holds the parameter names as
// interned Python strings, made once at start-up for keyword lookups.
struct Signature {
  const char* diagnostic_name;  // e.g. "set_transaction_py()"
  const Param* params;
  int count;
  PyObject** names;
};

// Largest parameter count of any module function.
inline constexpr int kMaxParams = 10;

// The general case: keywords, fewer positional arguments, and every error.
bool bind_arguments_slow(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// Fills slots[0..count) with borrowed references; an optional parameter that
// is omitted or None gets null. On failure a TypeError is set and false returned.
inline bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs,
                           PyObject** slots) {
  // Hot path: every parameter given by position, no keywords.
  if (kwargs || PyTuple_GET_SIZE(args) != sig.count) {
    return bind_arguments_slow(sig, args, kwargs, slots);
  }
  for (int i = 0; i < sig.count; ++i) {
    PyObject* value = PyTuple_GET_ITEM(args, i);
    slots[i] = (sig.params[i].optional && value == Py_None) ? nullptr : value;
  }
  return true;
}

// Interns the parameter names of `sig`. False with the interpreter's error set.
bool intern_names(const Signature& sig);

}  // namespace zelk::init
