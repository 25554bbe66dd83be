// The transaction document: compact JSON in one depth-first pass.
#pragma once

#include <string>

#include "core/transaction.h"

namespace zelk::core {

std::string write_document(const Transaction& txn);

// Appends to `out`; the building blocks are exposed for tests.
void write_document(const Transaction& txn, std::string& out);
void write_string(std::string& out, std::string_view text);
void write_number(std::string& out, double value);  // null when not finite

}  // namespace zelk::core
