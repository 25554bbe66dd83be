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

// Fills slots[0..count) with borrowed references; an optional parameter that
// is omitted or None gets null. On failure a TypeError is set and false returned.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// Interns the parameter names of `sig`. False with the interpreter's error set.
bool intern_names(const Signature& sig);

}  // namespace zelk::init
