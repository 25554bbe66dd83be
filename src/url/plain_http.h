// The URLs an agent sees on nearly every external call, taken apart in one
// pass: http or https, an ASCII host name or dotted-decimal IPv4, maybe a
// port, a path that needs no rewriting, maybe a query and fragment.
#pragma once

#include <string_view>

#include "url/url.h"

namespace zelk::url {

// When `input` has that plain form, sets out's has_host, host, port and
// path to what the general parser gives (the path viewing the input) and
// returns true. Returns false, leaving `out`
// unspecified, for anything else, valid or not: escapes, non-ASCII, tabs,
// backslashes, credentials, dot segments, numeric hosts in other forms, ...
bool decompose_plain_http(std::string_view input, UrlParts& out);

}  // namespace zelk::url
