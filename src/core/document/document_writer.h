// The transaction document: compact JSON in one depth-first pass.
#pragma once

#include <string_view>

#include "core/document/json_buffer.h"
#include "core/document/json_string.h"
#include "core/nodes/transaction.h"

namespace zelk::core {

// Replaces the content of `out` with the document of `txn`.
void write_document(const Transaction& txn, JsonBuffer& out);

// The building blocks, also used by tests.
void write_number(JsonBuffer& out, double value);  // null when not finite

}  // namespace zelk::core
