// Converts bound arguments to native values by parameter kind, and native
// results back to Python objects. A failed conversion leaves the
// interpreter's error set and returns false.
//
// The common argument types (exact int, float and ASCII str) are read inline;
// everything else goes through the interpreter's own conversions. PyPy's
// objects are not laid out as CPython's: there, ints and strs always take
// the public API (PyLong_AsUnsignedLongLong, PyUnicode_AsUTF8AndSize).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "init/py_ref.h"

#if PY_VERSION_HEX < 0x030B0000 && !defined(PYPY_VERSION)
#include <longintrepr.h>  // the digits of an int; part of Python.h from 3.11
#endif

// The hot conversions must inline into each function's entry: left to itself the
// compiler outlines them, which costs about 8 ns per push and pop pair.
#if defined(__GNUC__)
#define ZELK_INLINE inline __attribute__((always_inline))
#else
#define ZELK_INLINE inline
#endif

namespace zelk::init {

namespace detail {

// A non-negative exact int read without a call: ids are thread ids or
// id() values, which fit in two 30-bit digits. False means "take the general
// path", not an error.
ZELK_INLINE bool read_small_unsigned(PyObject* value, std::uint64_t& out) {
#if defined(PYPY_VERSION)
  (void)value;
  (void)out;
  return false;
#else
  const auto* number = reinterpret_cast<PyLongObject*>(value);
#if PY_VERSION_HEX >= 0x030C0000
  // 3.12 and later: small ints ("compact", one digit) through the interpreter's own API.
  if (PyUnstable_Long_IsCompact(number)) {
    const Py_ssize_t compact = PyUnstable_Long_CompactValue(number);
    if (compact < 0) return false;
    out = static_cast<std::uint64_t>(compact);
    return true;
  }
#if PY_VERSION_HEX < 0x030E0000
  // 3.12 and 3.13 only: a two-digit int, read from the layout these versions
  // use (lv_tag: digit count above three flag bits, bit 1 the sign).
  const std::uintptr_t tag = number->long_value.lv_tag;
  if (tag != ((std::uintptr_t{2} << 3) | 0)) return false;  // two digits, positive
  const digit* d = number->long_value.ob_digit;
  out = (static_cast<std::uint64_t>(d[1]) << PyLong_SHIFT) | d[0];
  return true;
#else
  return false;  // later layouts are not read by hand
#endif
#else
  // 3.9 to 3.11: ob_size holds the signed digit count.
  const Py_ssize_t digits = Py_SIZE(value);
  const digit* d = number->ob_digit;
  switch (digits) {
    case 0:
      out = 0;
      return true;
    case 1:
      out = d[0];
      return true;
    case 2:
      out = (static_cast<std::uint64_t>(d[1]) << PyLong_SHIFT) | d[0];
      return true;
    default:
      return false;  // negative or larger: the general path raises or reads it
  }
#endif
#endif  // PYPY_VERSION
}

}  // namespace detail

bool to_id_slow(PyObject* value, std::uint64_t& out);
bool to_time_slow(PyObject* value, double& out);
bool to_text_slow(PyObject* value, std::string_view& out);

ZELK_INLINE bool to_id(PyObject* value, std::uint64_t& out) {
  if (PyLong_CheckExact(value) && detail::read_small_unsigned(value, out)) return true;
  return to_id_slow(value, out);
}

bool to_port(PyObject* value, std::uint16_t& out);

ZELK_INLINE bool to_time(PyObject* value, double& out) {
  if (PyFloat_CheckExact(value)) {
    out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  return to_time_slow(value, out);
}

// The view points into the str's UTF-8 form and lives as long as the argument.
ZELK_INLINE bool to_text(PyObject* value, std::string_view& out) {
#if !defined(PYPY_VERSION)
  if (PyUnicode_CheckExact(value) && PyUnicode_IS_COMPACT_ASCII(value)) {
    // ASCII text is its own UTF-8 form.
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(value)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)));
    return true;
  }
#endif
  return to_text_slow(value, out);
}

// Optional parameters: a null slot (omitted or None) stays absent.
bool to_optional_port(PyObject* value, std::optional<std::uint16_t>& out);

ZELK_INLINE bool to_optional_text(PyObject* value, std::optional<std::string_view>& out) {
  if (!value) return true;
  std::string_view text;
  if (!to_text(value, text)) return false;
  out = text;
  return true;
}

ZELK_INLINE bool to_optional_time(PyObject* value, std::optional<double>& out) {
  if (!value) return true;
  double time = 0.0;
  if (!to_time(value, time)) return false;
  out = time;
  return true;
}

PyObject* from_bool(bool value) noexcept;
PyObject* from_optional_id(std::optional<std::uint64_t> value) noexcept;
PyObject* from_time(double value) noexcept;

}  // namespace zelk::init
