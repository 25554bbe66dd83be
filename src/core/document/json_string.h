// JSON string text: `"`, `\` and control bytes escaped, every other byte
// (UTF-8 or not) copied as is.
#pragma once

#include <string_view>

#include "core/document/json_buffer.h"

namespace zelk::core {

// Appends `text` between quotes. Runs that need no escape are copied a
// block at a time; room is asked for the text as it is and grown only at
// escapes, so a huge text never asks for six times its size.
void write_string(JsonBuffer& out, std::string_view text);

// The same with 8-byte words, which targets without SSE2 run; callable on
// every target so that tests cover it.
void write_string_in_words(JsonBuffer& out, std::string_view text);

}  // namespace zelk::core
