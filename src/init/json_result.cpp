#include "init/json_result.h"

namespace zelk::init {

PyObject* take_json_str(core::JsonBuffer& buffer) noexcept {
  const std::string_view text = buffer.view();
  PyObject* result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  buffer.clear();
  return result;
}

}  // namespace zelk::init
