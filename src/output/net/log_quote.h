// A text as a quoted, escaped literal for a log line.
#pragma once

#include <string>
#include <string_view>

namespace zelk::output {

// "\"" + text + "\"" with \" \\ \r \n \t \0 escaped and other control bytes
// as \u{XX}; every other byte, UTF-8 included, as it is.
std::string quote_for_log(std::string_view text);

}  // namespace zelk::output
