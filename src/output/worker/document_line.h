// The worker writes the documents it sends.
//
// An entry's document is written when the worker first takes it, on the
// worker's thread and into that thread's JSON buffer, which keeps its memory
// from one document to the next. The line is sent from the buffer, and the
// entry only copies it out (OutputEntry::keep_line) if it must wait for
// another exchange.
#pragma once

#include <string_view>

#include "core/document/json_buffer.h"
#include "output/queue/output_entry.h"

namespace zelk::output {

// The line to send for `entry`. An Unwritten entry's document is written
// into `buffer`, followed by CR LF, and Lent to the entry until the worker
// writes into `buffer` again; a Kept line is the entry's own. Empty when the
// document could not be written (memory ran out): the entry is then
// Unwritable, and never sent as an empty or partial line.
std::string_view write_payload_line(OutputEntry& entry, core::JsonBuffer& buffer);

}  // namespace zelk::output
