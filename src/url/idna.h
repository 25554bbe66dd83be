// Domain to ASCII for domains with non-ASCII or Punycode labels, through ICU.
#pragma once

#include <string>
#include <string_view>

namespace zelk::url {

// Runs UTS #46 ToASCII on the UTF-8 `domain` with the settings web browsers
// use for URLs: non-transitional, Bidi and ContextJ checks, no STD3 rules, no
// hyphen or DNS length checks. Replaces `out` with the result. Returns false
// when the domain is invalid or ToASCII yields the empty string. An ill-formed
// UTF-8 sequence reads as U+FFFD, which is never valid.
bool idna_to_ascii(std::string_view domain, std::string& out);

}  // namespace zelk::url
