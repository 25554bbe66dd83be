// Domain to ASCII for domains with non-ASCII or Punycode labels, through ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::url {

// Runs UTS #46 ToASCII on the UTF-8 `domain` with the settings web browsers
// use for URLs: non-transitional, Bidi and ContextJ checks, no STD3 rules, no
// hyphen or DNS length checks. Replaces `out` with the result. Returns false
// when the domain is invalid or ToASCII yields the empty string. An ill-formed
// UTF-8 sequence reads as U+FFFD, which is never valid.
//
// ICU's work grows with the labels times the mapped length (each label's
// Punycode is put in place in the whole mapped string), so a long domain is
// looked at first: one over kFullMappingBytes whose mapping has more than
// kMaxDomainLength code points, more than a DNS name can hold in any form
// (each code point becomes at least one byte), is refused without the rest.
bool idna_to_ascii(std::string_view domain, std::string& out);

// The longest domain name DNS can carry, in bytes, dots included.
inline constexpr std::size_t kMaxDomainLength = 253;
// Domains up to this many bytes are processed in full whatever they map to,
// as browsers do (the URL settings check no length): ICU's cost is small there.
inline constexpr std::size_t kFullMappingBytes = 1024;

}  // namespace zelk::url
