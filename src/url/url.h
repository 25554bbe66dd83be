// Takes an absolute URL apart into what an external-call node records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::url {

// Host, port and path of an absolute URL. `path` views the input when the
// input already holds it in its serialized form (the usual case), else the
// text below it; `host` always views its text, lower-cased. Both are valid
// while the input and this UrlParts are, until its next decompose. The texts
// keep their capacity between calls, so a reused UrlParts decomposes
// without allocating.
struct UrlParts {
  UrlParts() = default;
  // A copy's views would point into the original's texts.
  UrlParts(const UrlParts&) = delete;
  UrlParts& operator=(const UrlParts&) = delete;

  bool has_host = false;   // false for URLs without a host (data:, mailto:, ...)
  std::string_view host;   // serialized host when has_host, else empty
  std::uint16_t port = 0;  // 0 when absent or equal to the scheme's default
  std::string_view path;   // serialized path, without query and fragment

  std::string host_text;  // a host rewritten (lower-cased, encoded, ...)
  std::string path_text;  // a path rewritten (escaped, dot segments resolved, ...)
};

// Parses the UTF-8 `input` as an absolute URL (no base URL) the way web
// browsers do; an ill-formed UTF-8 sequence reads as U+FFFD. Returns false,
// leaving `out` unspecified, when the URL is refused.
bool decompose(std::string_view input, UrlParts& out);

// The same without the shortcut decompose takes for plain http(s) URLs: the
// reference the shortcut is checked against.
bool decompose_general(std::string_view input, UrlParts& out);

}  // namespace zelk::url
