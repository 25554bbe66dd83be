// Converts bound arguments to native values by parameter kind, and native
// results back to Python objects. A failed conversion leaves the
// interpreter's error set and returns false.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "init/py_ref.h"

namespace zelk::init {

bool to_id(PyObject* value, std::uint64_t& out);
bool to_port(PyObject* value, std::uint16_t& out);
bool to_time(PyObject* value, double& out);
// The view points into the str's UTF-8 form and lives as long as the argument.
bool to_text(PyObject* value, std::string_view& out);

// Optional parameters: a null slot (omitted or None) stays absent.
bool to_optional_port(PyObject* value, std::optional<std::uint16_t>& out);
bool to_optional_text(PyObject* value, std::optional<std::string_view>& out);

PyObject* from_bool(bool value) noexcept;
PyObject* from_optional_id(std::optional<std::uint64_t> value) noexcept;
PyObject* from_time(double value) noexcept;
PyObject* from_text(std::string_view value) noexcept;

}  // namespace zelk::init
