#include "url/host.h"

#include "url/byte_classes.h"
#include "url/idna.h"
#include "url/ip_address.h"
#include "url/percent_encoding.h"

namespace zelk::url {

namespace {

bool parse_ipv6_host(std::string_view input, std::string& out) {
  if (input.size() < 2 || input.back() != ']') return false;
  const auto address = parse_ipv6(input.substr(1, input.size() - 2));
  if (!address) return false;
  out.assign(1, '[');
  append_ipv6(out, *address);
  out.push_back(']');
  return true;
}

bool parse_opaque_host(std::string_view input, std::string& out) {
  for (char c : input) {
    if (has_class(c, kForbiddenHost)) return false;
  }
  out.clear();
  append_percent_encoded(out, input, EncodeSet::kC0Control);
  return true;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (has_class(c, kNotAscii)) return false;
  }
  return true;
}

bool has_forbidden_domain_byte(std::string_view domain) {
  for (char c : domain) {
    if (has_class(c, kForbiddenDomain)) return true;
  }
  return false;
}

// Percent-decodes `input` into `out` and applies domain to ASCII. Only a
// domain with non-ASCII code points goes through ICU; an ASCII domain is
// lower-cased and nothing more, "xn--" labels included, as URL parsers do
// (so xn--a stays xn--a, while xn--a.\u00DF, which needs processing, fails).
bool parse_escaped_or_international_domain(std::string_view input, std::string& out) {
  out.clear();
  append_percent_decoded(out, input);
  if (!is_ascii(out)) {
    thread_local std::string unicode_domain;
    unicode_domain.assign(out);
    if (!idna_to_ascii(unicode_domain, out)) return false;
  } else {
    for (char& c : out) {
      if (has_class(c, kUpperAlpha)) c = static_cast<char>(c | 0x20);
    }
  }
  return !out.empty() && !has_forbidden_domain_byte(out);
}

// For ASCII, domain to ASCII only lower-cases, so the common case is one
// pass that copies, lower-cases and collects classes.
bool parse_domain(std::string_view input, std::string& out) {
  static_assert(kUpperAlpha >> 1 == 0x20);
  out.resize(input.size());
  std::uint16_t seen = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    const std::uint16_t classes = kByteClasses[static_cast<unsigned char>(input[i])];
    seen |= classes;
    out[i] = static_cast<char>(input[i] | ((classes & kUpperAlpha) >> 1));
  }
  // Escapes decode, and normalization can merge a forbidden ASCII byte with
  // what follows ("<" and U+0338 become U+226E): only a domain that stays
  // plain ASCII is judged by this pass.
  if (seen & (kPercent | kNotAscii)) {
    return parse_escaped_or_international_domain(input, out);
  }
  return (seen & kForbiddenDomain) == 0;
}

}  // namespace

bool parse_host(std::string_view input, bool special, std::string& out) {
  if (!input.empty() && input.front() == '[') return parse_ipv6_host(input, out);
  if (!special) return parse_opaque_host(input, out);
  if (input.empty()) return false;

  if (!parse_domain(input, out)) return false;
  if (ends_in_a_number(out)) {
    const auto address = parse_ipv4(out);
    if (!address) return false;
    out.clear();
    append_ipv4(out, *address);
  }
  return true;
}

}  // namespace zelk::url
