// The native side of the module functions that do more than one call into
// the subsystems; the others call the transaction cache directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "init/py_ref.h"

namespace zelk::init {

// Ends the transaction and queues it; the output worker writes its document.
bool drop_transaction(std::uint64_t id);
// The document of the open transaction as a str, empty without one. Null
// with the error set on failure.
PyObject* dump_transaction(std::uint64_t id);
// False, leaving the cache unchanged, when the URL cannot be parsed.
bool push_current_external(std::uint64_t id, std::uint64_t node_id, double start_time,
                           std::string_view url, std::string_view library, std::string_view method);

// Starts the output (output/activations.h); at the first, also the flush
// among the interpreter's exit callbacks.
bool activate(std::string_view token, std::string_view addr);
// Waits, without the GIL, until what is queued is delivered or `timeout`
// seconds pass (5 when absent, none when not above 0): the documents still
// undelivered, as an int.
PyObject* flush(std::optional<double> timeout);

}  // namespace zelk::init
