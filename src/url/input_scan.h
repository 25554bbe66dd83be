// The first pass over a URL: where the part worth parsing ends, and whether
// it holds tabs or newlines to remove. Every URL goes through it, so it
// looks at 16 bytes at a time where the CPU allows.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelk::url {

struct InputScan {
  std::size_t end;          // index of the first "?" or "#", else the input's size
  bool has_tab_or_newline;  // in [0, end)
};

InputScan scan_input(std::string_view input);

// Where the authority after "//" ends (the first "/", or "\\" in special
// URLs) and its first ":". `simple` is false when an "@" or "[" makes the
// colon's meaning depend on more than its position; `colon` is then unset.
struct AuthorityScan {
  std::size_t end;
  std::size_t colon;  // std::string_view::npos when absent or not simple
  bool simple;
};

AuthorityScan scan_authority(std::string_view rest, bool special);

}  // namespace zelk::url
