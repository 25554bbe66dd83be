// Queue entries for tests: documents given as text, and the text of any
// entry, which the process only ever makes from ended transactions and only
// ever sends as lines.
#pragma once

#include <string>
#include <string_view>

#include "core/document/json_buffer.h"
#include "output/queue/output_entry.h"
#include "output/worker/document_line.h"

namespace zelk::output {

// An entry whose document is `document`, already a line of its own (Kept),
// weighing its size against the queue's bound.
inline OutputEntry text_entry(std::string_view document) {
  return OutputEntry(OutputEntry::Kept{std::string(document) + "\r\n"}, document.size());
}

// The entry's document, without its line terminator: written first, as the
// worker writes it, if need be, and kept in the entry (a test may hold
// several at once). Empty for an entry that could not be written.
inline std::string document_of(OutputEntry& entry) {
  core::JsonBuffer& buffer = core::JsonBuffer::of_this_thread();
  (void)write_payload_line(entry, buffer);
  const bool lent = entry.lent();
  entry.keep_line();
  if (lent) buffer.clear();
  std::string_view line = entry.payload_line();
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  return std::string(line);
}

}  // namespace zelk::output
