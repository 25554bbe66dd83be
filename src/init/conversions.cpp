#include "init/conversions.h"

#include <cstdint>

#include "init/gil_guarded.h"

namespace zelk::init {

namespace {

// Ids past the inline read: the interpreter's conversion, with its own
// OverflowError texts for negative and too large values.
bool read_u64(PyObject* integer, std::uint64_t& out) {
  const unsigned long long converted = PyLong_AsUnsignedLongLong(integer);
  // All ones is a valid id; it is an error only when the interpreter says so.
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = converted;
  return true;
}

bool read_port(PyObject* integer, std::uint16_t& out) {
  long converted = PyLong_AsLong(integer);
  if (converted == -1 && PyErr_Occurred()) return false;
  if (converted < 0 || converted > 65535) {
    PyErr_SetNone(PyExc_OverflowError);
    return false;
  }
  out = static_cast<std::uint16_t>(converted);
  return true;
}

// Applies `read` to the argument's integer value from the index protocol;
// exact ints (the common case) skip the protocol's extra reference.
template <class Native>
bool through_index(PyObject* value, Native& out, bool (*read)(PyObject*, Native&)) {
  if (PyLong_CheckExact(value)) return read(value, out);
  OwnedRef integer = OwnedRef::steal(PyNumber_Index(value));
  return integer && read(integer.get(), out);
}

// The int from_optional_id handed out last, and the id it stands for.
struct LastId {
  PyObject* object = nullptr;
  std::uint64_t value = 0;
};

}  // namespace

bool to_id_slow(PyObject* value, std::uint64_t& out) {
  return through_index(value, out, &read_u64);
}

bool to_port(PyObject* value, std::uint16_t& out) {
  return through_index(value, out, &read_port);
}

bool to_time_slow(PyObject* value, double& out) {
  double converted = PyFloat_AsDouble(value);
  if (converted == -1.0 && PyErr_Occurred()) return false;
  out = converted;
  return true;
}

bool to_text_slow(PyObject* value, std::string_view& out) {
  if (!PyUnicode_Check(value)) {
    PyErr_SetNone(PyExc_TypeError);
    return false;
  }
  Py_ssize_t size = 0;
  // Fails with UnicodeEncodeError for lone surrogates.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool to_optional_port(PyObject* value, std::optional<std::uint16_t>& out) {
  if (!value) return true;
  std::uint16_t port = 0;
  if (!to_port(value, port)) return false;
  out = port;
  return true;
}

PyObject* from_bool(bool value) noexcept {
  PyObject* result = value ? Py_True : Py_False;
  Py_INCREF(result);
  return result;
}

PyObject* from_optional_id(std::optional<std::uint64_t> value) noexcept {
  if (!value) {
    Py_INCREF(Py_None);
    return Py_None;
  }
  // Results repeat: every child popped from a node answers that node's id.
  // The int made last time is handed out again instead of a new one; the
  // GIL guards it (gil_guarded.h).
  static GilGuarded<LastId> last_id;
  LastId& last = last_id.get();
  if (last.object && last.value == *value) {
    Py_INCREF(last.object);
    return last.object;
  }
  PyObject* made = PyLong_FromUnsignedLongLong(*value);
  if (!made) return nullptr;
  Py_INCREF(made);
  Py_XDECREF(last.object);
  last.object = made;
  last.value = *value;
  return made;
}

PyObject* from_time(double value) noexcept {
  return PyFloat_FromDouble(value);
}

}  // namespace zelk::init
