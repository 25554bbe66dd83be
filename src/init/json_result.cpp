#include "init/json_result.h"

#include <cstring>

namespace zelk::init {

namespace {

PyObject* make_str(const core::JsonBuffer& buffer) noexcept {
  const std::string_view text = buffer.view();
  const auto size = static_cast<Py_ssize_t>(text.size());
  if (!buffer.ascii()) {
    // Strict decoding, as PyUnicode_FromStringAndSize does.
    return PyUnicode_DecodeUTF8(text.data(), size, nullptr);
  }
  // ASCII is its own one-byte form: one copy, no decoding pass.
  PyObject* str = PyUnicode_New(size, 127);
  if (str) std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
  return str;
}

}  // namespace

PyObject* take_json_str(core::JsonBuffer& buffer) noexcept {
  PyObject* str = make_str(buffer);
  buffer.clear();
  return str;
}

}  // namespace zelk::init
