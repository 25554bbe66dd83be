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

// A vectorcall's arguments as the tuple and dict that bind_arguments_slow
// takes. False with the interpreter's error set.
bool pack_arguments(PyObject* const* args, Py_ssize_t given, PyObject* kwnames, OwnedRef& tuple,
                    OwnedRef& dict);

// Fills slots[0..count) with borrowed references from a vectorcall's
// arguments (`given` positional ones, then one for each of `kwnames`); an
// optional parameter that is omitted or None gets null. On failure a
// TypeError is set and false returned. Anything but every parameter by
// position is packed into `tuple` and `dict` (which the slots then borrow
// from: keep them until the slots are read) and bound as a tuple and a dict,
// so that the rules and their errors stay in one place.
inline bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t given,
                           PyObject* kwnames, PyObject** slots, OwnedRef& tuple, OwnedRef& dict) {
  // Hot path: every parameter given by position, no keywords.
  if (kwnames || given != sig.count) {
    return pack_arguments(args, given, kwnames, tuple, dict) &&
           bind_arguments_slow(sig, tuple.get(), dict.get(), slots);
  }
  for (int i = 0; i < sig.count; ++i) {
    PyObject* value = args[i];
    slots[i] = (sig.params[i].optional && value == Py_None) ? nullptr : value;
  }
  return true;
}

// Interns the parameter names of `sig`. False with the interpreter's error set.
bool intern_names(const Signature& sig);

}  // namespace zelk::init
