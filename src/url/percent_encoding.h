// Percent-encoding and -decoding of URL components, byte by byte over UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::url {

// The code point sets that decide which ASCII bytes a component escapes.
// Bytes 0x80 and above are always escaped, as UTF-8 of their code point.
enum class EncodeSet {
  kC0Control,  // C0 controls and DEL: opaque hosts and opaque paths
  kPath,       // adds space " # < > ? ^ ` { }
};

// Appends `in` to `out`, escaping what `set` names. An ill-formed UTF-8
// sequence is escaped as U+FFFD, the code point a decoder reads it as.
void append_percent_encoded(std::string& out, std::string_view in, EncodeSet set);

// Appends `in` to `out` with every "%XX" (two hex digits) decoded; a "%" not
// followed by two hex digits stays as it is.
void append_percent_decoded(std::string& out, std::string_view in);

// One step of a UTF-8 decoder over a non-empty `in`: the bytes of the next
// code point, or of the maximal ill-formed part that decodes as one U+FFFD.
struct Utf8Step {
  size_t length;
  bool well_formed;
};
Utf8Step next_utf8(std::string_view in);

}  // namespace zelk::url
