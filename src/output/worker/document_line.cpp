#include "output/worker/document_line.h"

#include <new>

#include "core/document/document_writer.h"

namespace zelk::output {

std::string_view write_payload_line(OutputEntry& entry, core::JsonBuffer& buffer) {
  const core::Transaction* ended = entry.unwritten();
  if (ended == nullptr) return entry.payload_line();
  try {
    core::write_document(*ended, buffer);
    buffer.append("\r\n");
    entry.lend(buffer.view());
  } catch (const std::bad_alloc&) {
    buffer.clear();
    entry.make_unwritable();
  }
  return entry.payload_line();
}

}  // namespace zelk::output
