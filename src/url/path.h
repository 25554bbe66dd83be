// Serialized paths: hierarchical ones with dot-segment removal, and opaque
// ones (data:, mailto:, ...) kept as written.
#pragma once

#include <string>
#include <string_view>

namespace zelk::url {

struct PathRules {
  bool special;  // "\" separates segments too
  bool file;     // Windows drive letters ("C:", "C|") are kept from ".."
};

// Appends to the empty `out` the serialized path for `input`: the path's text
// after the separator that opens it, up to the query or fragment. Every
// segment, the last one included even when empty, becomes "/" + segment.
void parse_path(std::string_view input, PathRules rules, std::string& out);

// Replaces `out` with the opaque path `input`. A space right before the query
// or fragment (`cut_short`) is escaped so that it survives serialization.
void parse_opaque_path(std::string_view input, bool cut_short, std::string& out);

}  // namespace zelk::url
