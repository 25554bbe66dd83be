// Takes an absolute URL apart into what an external-call node records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::url {

// Host, port and path of an absolute URL. The strings keep their capacity
// between calls, so a reused UrlParts decomposes without allocating.
struct UrlParts {
  bool has_host = false;   // false for URLs without a host (data:, mailto:, ...)
  std::string host;        // serialized host when has_host, else empty
  std::uint16_t port = 0;  // 0 when absent or equal to the scheme's default
  std::string path;        // serialized path, without query and fragment
};

// Parses the UTF-8 `input` as an absolute URL (no base URL) the way web
// browsers do; an ill-formed UTF-8 sequence reads as U+FFFD. Returns false,
// leaving `out` unspecified, when the URL is refused.
bool decompose(std::string_view input, UrlParts& out);

// The same without the shortcut decompose takes for plain http(s) URLs: the
// reference the shortcut is checked against.
bool decompose_general(std::string_view input, UrlParts& out);

}  // namespace zelk::url
