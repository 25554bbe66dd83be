// What a transaction's document will weigh, known before it is written.
#pragma once

#include <cstddef>

#include "core/nodes/transaction.h"

namespace zelk::core {

// About the size of write_document's text for `txn`: exact member names,
// typical widths for numbers, texts counted as they are (their escapes are
// not). Walks the tree once, reading sizes only.
std::size_t estimate_document_bytes(const Transaction& txn);

}  // namespace zelk::core
