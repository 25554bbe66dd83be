// The str that a module function returns for a JSON document.
#pragma once

#include "core/json_buffer.h"
#include "init/py_ref.h"

namespace zelk::init {

// Makes the str of the text in `buffer`, then empties the buffer. Text that
// is not valid UTF-8 raises UnicodeDecodeError. Null with the error set on
// failure.
PyObject* take_json_str(core::JsonBuffer& buffer) noexcept;

}  // namespace zelk::init
