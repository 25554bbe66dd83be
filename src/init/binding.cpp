/*
 * Matches a call's positional and keyword arguments to a parameter table, leaving borrowed
 * references in the caller's slots. A vectorcall's flat array is first packed into a tuple and
 * dict, which the binder then walks in parameter order. Keyword lookups use the interned names, so
 * interning must have succeeded before any call is bound.
 */
#include "init/binding.h"

namespace zelk::init {

namespace {

// Identity settles the usual interned key; the text comparison catches an equal str that is a
// different object.
bool is_parameter_name(const Signature& sig, PyObject* key) {
  for (int i = 0; i < sig.count; ++i) {
    if (key == sig.names[i]) return true;
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) {
      return true;
    }
  }
  return false;
}

bool report_unknown_keyword(const Signature& sig, PyObject* kwargs) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!is_parameter_name(sig, key)) {
      PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for this function", key);
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind_arguments_slow(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const Py_ssize_t positional = PyTuple_GET_SIZE(args);
  const Py_ssize_t keywords = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  // Without this check, surplus positional arguments would be dropped silently, since the loop
  // below stops at sig.count.
  if (positional + keywords > sig.count) {
    PyErr_Format(PyExc_TypeError, "%s takes at most %d argument%s (%zd given)", sig.diagnostic_name,
                 sig.count, sig.count == 1 ? "" : "s", positional + keywords);
    return false;
  }

  Py_ssize_t keywords_bound = 0;
  for (int i = 0; i < sig.count; ++i) {
    const Param& param = sig.params[i];
    PyObject* value = nullptr;
    if (keywords) {
      value = PyDict_GetItemWithError(kwargs, sig.names[i]);
      if (value) {
        // With two positional arguments, a keyword naming parameter 0 or 1 is a conflict, while
        // one naming parameter 2 is accepted.
        if (positional > i) {
          PyErr_Format(PyExc_TypeError, "Argument given by name ('%s') and position (%d)",
                       param.name, i + 1);
          return false;
        }
        ++keywords_bound;
      } else if (PyErr_Occurred()) {
        return false;
      }
    }
    if (!value && i < positional) value = PyTuple_GET_ITEM(args, i);
    if (!value) {
      if (!param.optional) {
        PyErr_Format(PyExc_TypeError, "Required argument ('%s') (pos %d) not found", param.name,
                     i + 1);
        return false;
      }
    } else if (param.optional && value == Py_None) {
      value = nullptr;
    }
    slots[i] = value;
  }

  // Two keywords with one bound means a key matched no parameter; only then is the dict scanned to
  // name it.
  if (keywords_bound < keywords) return report_unknown_keyword(sig, kwargs);
  return true;
}

bool pack_arguments(PyObject* const* args, Py_ssize_t given, PyObject* kwnames, OwnedRef& tuple,
                    OwnedRef& dict) {
  tuple = OwnedRef::steal(PyTuple_New(given));
  if (!tuple) return false;
  for (Py_ssize_t i = 0; i < given; ++i) {
    // PyTuple_SET_ITEM steals a reference, and the caller keeps its own.
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(tuple.get(), i, args[i]);
  }
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (keywords == 0) return true;
  dict = OwnedRef::steal(PyDict_New());
  if (!dict) return false;
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    // Keyword values follow the positional ones: with given = 2, the first is args[2].
    if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, i), args[given + i]) < 0) {
      return false;
    }
  }
  return true;
}

bool intern_names(const Signature& sig) {
  for (int i = 0; i < sig.count; ++i) {
    // Names already interned are kept, so a repeated call takes no second reference.
    if (sig.names[i]) continue;
    sig.names[i] = PyUnicode_InternFromString(sig.params[i].name);
    if (!sig.names[i]) return false;
  }
  return true;
}

}  // namespace zelk::init
