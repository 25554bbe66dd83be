// One table of byte classes for the parser's hot loops: a single load and
// mask per byte instead of chains of comparisons.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelk::url {

enum ByteClass : std::uint16_t {
  kEndsParsedPart = 1 << 0,   // ? #: the query or fragment starts, which nothing here keeps
  kTabOrNewline = 1 << 1,     // removed from anywhere in the input
  kPathEscape = 1 << 2,       // escaped in a hierarchical path segment
  kC0Escape = 1 << 3,         // escaped in opaque paths and opaque hosts
  kForbiddenHost = 1 << 4,    // never in any host
  kForbiddenDomain = 1 << 5,  // never in a domain after ToASCII
  kUpperAlpha = 1 << 6,       // must stay 0x40: shifted right once it is the case bit
  kNotAscii = 1 << 7,
  kSchemeChar = 1 << 8,           // alphanumeric, + - .
  kSlash = 1 << 9,                // '/'
  kBackslash = 1 << 10,           // '\', a separator in special URLs only
  kAuthorityDelimiter = 1 << 11,  // @ : [ ]
  kPercent = 1 << 12,
  kDot = 1 << 13,
};

constexpr std::array<std::uint16_t, 256> make_byte_classes() {
  using std::string_view_literals::operator""sv;
  std::array<std::uint16_t, 256> table{};
  const auto add = [&table](std::string_view bytes, std::uint16_t cls) {
    for (char c : bytes) table[static_cast<unsigned char>(c)] |= cls;
  };
  for (std::size_t c = 0; c < 0x20; ++c) table[c] |= kC0Escape | kPathEscape | kForbiddenDomain;
  for (std::size_t c = 0x80; c < 0x100; ++c) table[c] |= kNotAscii | kC0Escape | kPathEscape;
  table[0x7F] |= kC0Escape | kPathEscape | kForbiddenDomain;
  add("?#", kEndsParsedPart);
  add("\t\n\r", kTabOrNewline);
  add(" \"#<>?^`{}", kPathEscape);
  add("\0\t\n\r #/:<>?@[\\]^|"sv, kForbiddenHost | kForbiddenDomain);  // sv: keeps the NUL
  add("%", kForbiddenDomain);
  for (std::size_t c = 'A'; c <= 'Z'; ++c) table[c] |= kUpperAlpha | kSchemeChar;
  for (std::size_t c = 'a'; c <= 'z'; ++c) table[c] |= kSchemeChar;
  for (std::size_t c = '0'; c <= '9'; ++c) table[c] |= kSchemeChar;
  add("+-.", kSchemeChar);
  add("/", kSlash);
  add("\\", kBackslash);
  add("@:[]", kAuthorityDelimiter);
  add("%", kPercent);
  add(".", kDot);
  return table;
}

inline constexpr std::array<std::uint16_t, 256> kByteClasses = make_byte_classes();

inline bool has_class(char c, std::uint16_t classes) {
  return (kByteClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

inline bool is_ascii_alpha(char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// 0 to 15 for a hex digit of either case, -1 for anything else.
inline int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zelk::url
