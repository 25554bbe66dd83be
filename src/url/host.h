// The host of a URL: domain, IPv4, IPv6 or (for non-special schemes) opaque.
#pragma once

#include <string>
#include <string_view>

namespace zelk::url {

// Parses `input`, the host as written in a URL (percent-escapes allowed, tabs
// and newlines already removed), and replaces `out` with its serialized form:
// a lower-case ASCII domain, dotted-decimal IPv4, bracketed IPv6, or for a
// non-special scheme an opaque host with C0 controls and non-ASCII escaped.
// Returns false when the host is invalid; `out` is then unspecified.
// `special` must be true for http, https, ws, wss, ftp and file; for them
// an empty input is invalid.
bool parse_host(std::string_view input, bool special, std::string& out);

}  // namespace zelk::url
