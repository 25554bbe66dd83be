#include "output/output_entry.h"

#include <new>

#include "core/document_writer.h"

namespace zelk::output {

void OutputEntry::write_document() {
  if (!ended_) return;
  try {
    // The worker's own buffer keeps its memory from one document to the next.
    core::JsonBuffer& out = core::JsonBuffer::of_this_thread();
    core::write_document(*ended_, out);
    // Terminated before the one copy out of the buffer: appending to the
    // copy would reallocate it and copy the whole document again.
    out.append("\r\n");
    line_.assign(out.view());
    terminated_ = true;
    out.clear();
  } catch (const std::bad_alloc&) {
    // Never an empty or partial line in the document's place.
    line_.clear();
    unwritable_ = true;
    core::JsonBuffer::of_this_thread().clear();
  }
  ended_.reset();
}

std::string_view OutputEntry::document() {
  write_document();
  std::string_view line(line_);
  return terminated_ ? line.substr(0, line.size() - 2) : line;
}

std::string_view OutputEntry::payload_line() {
  write_document();
  // Terminated in place, once: a re-sent entry reuses its line.
  if (!terminated_ && !unwritable_) {
    try {
      line_ += "\r\n";
      terminated_ = true;
    } catch (const std::bad_alloc&) {
      line_.clear();
      unwritable_ = true;
    }
  }
  return line_;
}

}  // namespace zelk::output
