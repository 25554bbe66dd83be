#include "url/plain_http.h"

#include <cstddef>
#include <cstdint>

#include "url/byte_classes.h"

namespace zelk::url {

namespace {

constexpr std::size_t kNotPlain = std::string_view::npos;

bool is_end_of_parsed_part(std::string_view input, std::size_t i) {
  return i == input.size() || has_class(input[i], kEndsParsedPart);
}

// "http://" or "https://", in any case. Exactly two slashes: the general
// parser skips any run of slashes and backslashes, which plain URLs do not
// have. Returns where the host starts, or kNotPlain.
std::size_t parse_scheme(std::string_view input, std::uint16_t& default_port) {
  if (input.size() < 8) return kNotPlain;
  const auto lower = [&input](std::size_t i) { return static_cast<char>(input[i] | 0x20); };
  if (lower(0) != 'h' || lower(1) != 't' || lower(2) != 't' || lower(3) != 'p') return kNotPlain;
  std::size_t colon = 4;
  default_port = 80;
  if (lower(4) == 's') {
    colon = 5;
    default_port = 443;
  }
  if (input.substr(colon, 3) != "://") return kNotPlain;
  return colon + 3;
}

// Dotted decimal exactly as it is serialized: four numbers from 0 to 255
// without leading zeros. Other numeric forms ("0x7f.1", "010.0.0.1") are
// for the general IPv4 parser.
bool is_serialized_ipv4(std::string_view host) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i == host.size() || host[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < host.size() && i - start < 3 && is_ascii_digit(host[i])) {
      value = value * 10 + static_cast<unsigned>(host[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && host[start] == '0')) return false;
  }
  return i == host.size();
}

// A host of ASCII bytes that domain to ASCII only lower-cases. A host whose
// last label starts with a digit may be an IPv4 address in any of its forms;
// only the serialized form is taken here. A trailing dot is left to the
// general parser too, as it hides the last label. Returns the host's end.
std::size_t parse_host(std::string_view input, std::size_t start, UrlParts& out) {
  std::size_t end = start;
  while (end < input.size() && !has_class(input[end], kForbiddenDomain | kNotAscii)) ++end;
  if (end == start || input[end - 1] == '.') return kNotPlain;
  if (end < input.size() && input[end] != ':' && input[end] != '/' &&
      !has_class(input[end], kEndsParsedPart)) {
    return kNotPlain;  // '@', '%', '\', '[', a space, a tab, ...
  }
  const std::string_view host = input.substr(start, end - start);
  const std::size_t last_dot = host.rfind('.');
  const std::size_t last_label = last_dot == std::string_view::npos ? 0 : last_dot + 1;
  if (is_ascii_digit(host[last_label]) && !is_serialized_ipv4(host)) return kNotPlain;

  // Lower-cased while copied, in one pass: lower-casing the copy would read
  // back bytes just written by wide stores, and stall.
  static_assert(kUpperAlpha >> 1 == 0x20);
  out.host_text.resize(host.size());
  char* lowered = out.host_text.data();
  for (std::size_t k = 0; k < host.size(); ++k) {
    const std::uint16_t classes = kByteClasses[static_cast<unsigned char>(host[k])];
    lowered[k] = static_cast<char>(host[k] | ((classes & kUpperAlpha) >> 1));
  }
  out.host = out.host_text;
  return end;
}

// One to five digits after the ':' at `colon`, at most 65535; an empty or
// longer port is left to the general parser. Returns the port's end.
std::size_t parse_port(std::string_view input, std::size_t colon, std::uint16_t default_port,
                       std::uint16_t& port) {
  std::size_t end = colon + 1;
  std::uint32_t value = 0;
  while (end < input.size() && end - colon <= 5 && is_ascii_digit(input[end])) {
    value = value * 10 + static_cast<std::uint32_t>(input[end] - '0');
    ++end;
  }
  if (end == colon + 1 || value > 65535) return kNotPlain;
  if (end < input.size() && input[end] != '/' && !has_class(input[end], kEndsParsedPart)) {
    return kNotPlain;
  }
  port = value == default_port ? 0 : static_cast<std::uint16_t>(value);
  return end;
}

// A path that serializes as written: nothing to escape, no '%' (whose
// escapes decide dot segments), no '\', no segment starting with '.'.
// Returns the end of the path, where the query or fragment starts.
std::size_t scan_verbatim_path(std::string_view input, std::size_t slash) {
  // '?' and '#' are path escapes too: one test per byte finds every byte
  // that is not plain, and only those are looked at again.
  constexpr std::uint16_t kNotPlainInPath = kPathEscape | kPercent | kBackslash | kSlash;
  const char* data = input.data();
  const std::size_t size = input.size();
  for (std::size_t i = slash;;) {
    if (i + 1 < size && data[i + 1] == '.') return kNotPlain;  // '.' opens the segment
    ++i;
    while (i < size && !has_class(data[i], kNotPlainInPath)) ++i;
    if (i == size || has_class(data[i], kEndsParsedPart)) return i;
    if (data[i] != '/') return kNotPlain;
  }
}

}  // namespace

bool decompose_plain_http(std::string_view input, UrlParts& out) {
  std::uint16_t default_port = 0;
  const std::size_t host_start = parse_scheme(input, default_port);
  if (host_start == kNotPlain) return false;
  std::size_t i = parse_host(input, host_start, out);
  if (i == kNotPlain) return false;
  out.has_host = true;
  out.port = 0;
  if (i < input.size() && input[i] == ':') {
    i = parse_port(input, i, default_port, out.port);
    if (i == kNotPlain) return false;
  }
  if (is_end_of_parsed_part(input, i)) {
    out.path = "/";
    return true;
  }
  const std::size_t path_end = scan_verbatim_path(input, i);
  if (path_end == kNotPlain) return false;
  out.path = input.substr(i, path_end - i);
  return true;
}

}  // namespace zelk::url
