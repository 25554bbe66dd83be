#include "url/url.h"

#include <charconv>

#include "url/byte_classes.h"
#include "url/host.h"
#include "url/input_scan.h"
#include "url/path.h"
#include "url/plain_http.h"

namespace zelk::url {

namespace {

enum class SchemeKind { kSpecial, kFile, kOther };

struct Scheme {
  SchemeKind kind = SchemeKind::kOther;
  std::uint16_t default_port = 0;  // 0: none
};

bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

Scheme classify_scheme(std::string_view name) {
  if (name.size() < 2 || name.size() > 5) return {};
  if (equals_lower(name, "http")) return {SchemeKind::kSpecial, 80};
  if (equals_lower(name, "https")) return {SchemeKind::kSpecial, 443};
  if (equals_lower(name, "ws")) return {SchemeKind::kSpecial, 80};
  if (equals_lower(name, "wss")) return {SchemeKind::kSpecial, 443};
  if (equals_lower(name, "ftp")) return {SchemeKind::kSpecial, 21};
  if (equals_lower(name, "file")) return {SchemeKind::kFile, 0};
  return {};
}

// Leading and trailing C0 controls and spaces are dropped, the query and
// fragment cut off, and tabs and newlines anywhere removed, before anything
// else looks at the URL.
std::string_view clean_input(std::string_view input, bool& cut_short) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  const InputScan scan = scan_input(input);
  cut_short = scan.end < input.size();
  input = input.substr(0, scan.end);
  if (!scan.has_tab_or_newline) return input;

  thread_local std::string cleaned;
  cleaned.clear();
  for (char c : input) {
    if (!has_class(c, kTabOrNewline)) cleaned.push_back(c);
  }
  return cleaned;
}

// An empty port is no port; the scheme's default port is recorded as 0 too.
bool parse_port(std::string_view digits, std::uint16_t default_port, std::uint16_t& port) {
  std::uint16_t value = 0;
  if (!digits.empty()) {
    // Unsigned from_chars takes digits only (no sign) and fails past 65535.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return false;
  }
  port = value == default_port ? 0 : value;
  return true;
}

bool is_separator(char c, bool special) {
  return has_class(c, special ? kSlash | kBackslash : kSlash);
}

// `rest` is what follows "//" (or, for special schemes, any run of slashes):
// credentials, host, port, then the path.
bool parse_authority_and_path(std::string_view rest, Scheme scheme, UrlParts& out) {
  const bool special = scheme.kind == SchemeKind::kSpecial;
  // Credentials before the last "@" are dropped; the port follows the first
  // ":" after it that is outside brackets.
  const AuthorityScan scan = scan_authority(rest, special);
  const size_t end = scan.end;
  size_t host_start = 0;
  size_t colon = scan.colon;
  if (!scan.simple) {
    bool in_brackets = false;
    for (size_t i = 0; i < end; ++i) {
      const char c = rest[i];
      if (c == '@') {
        host_start = i + 1;
        colon = std::string_view::npos;
        in_brackets = false;
      } else if (c == ':') {
        if (!in_brackets && colon == std::string_view::npos) colon = i;
      } else if (c == '[' || c == ']') {
        in_brackets = c == '[';
      }
    }
  }
  if (host_start > 0 && host_start == end) return false;  // "user@" and no host

  const size_t host_end = colon == std::string_view::npos ? end : colon;
  const std::string_view host = rest.substr(host_start, host_end - host_start);
  if (colon != std::string_view::npos) {
    if (host.empty()) return false;
    if (!parse_port(rest.substr(colon + 1, end - colon - 1), scheme.default_port, out.port)) {
      return false;
    }
  } else if (special && host.empty()) {
    return false;
  }
  out.has_host = true;
  if (!parse_host(host, special, out.host_text)) return false;

  std::string_view path = rest.substr(end);
  if (path.empty() && !special) return true;  // "sc://host" has an empty path
  if (!path.empty()) path.remove_prefix(1);
  parse_path(path, {.special = special, .file = false}, out.path_text);
  return true;
}

// `rest` follows "file:". File URLs always have a host, often empty.
bool parse_file(std::string_view rest, UrlParts& out) {
  constexpr PathRules kFileRules{.special = true, .file = true};
  out.has_host = true;
  const auto starts_with_separator = [](std::string_view s) {
    return !s.empty() && is_separator(s.front(), true);
  };
  if (!starts_with_separator(rest)) {
    parse_path(rest, kFileRules, out.path_text);
    return true;
  }
  rest.remove_prefix(1);
  if (!starts_with_separator(rest)) {
    parse_path(rest, kFileRules, out.path_text);
    return true;
  }
  rest.remove_prefix(1);

  size_t end = 0;
  while (end < rest.size() && !is_separator(rest[end], true)) ++end;
  const std::string_view host = rest.substr(0, end);
  // "file://C:/x" names a drive, not a host.
  if (host.size() == 2 && is_ascii_alpha(host[0]) && (host[1] == ':' || host[1] == '|')) {
    parse_path(rest, kFileRules, out.path_text);
    return true;
  }
  if (!host.empty()) {
    if (!parse_host(host, true, out.host_text)) return false;
    if (out.host_text == "localhost") out.host_text.clear();
  }
  std::string_view path = rest.substr(end);
  if (!path.empty()) path.remove_prefix(1);
  parse_path(path, kFileRules, out.path_text);
  return true;
}

// Any URL, its host and path written into out's texts.
bool parse_any(std::string_view input, UrlParts& out) {
  bool cut_short = false;
  input = clean_input(input, cut_short);

  if (input.empty() || !is_ascii_alpha(input.front())) return false;
  size_t colon = 1;
  while (colon < input.size() && has_class(input[colon], kSchemeChar)) ++colon;
  if (colon == input.size() || input[colon] != ':') return false;
  const Scheme scheme = classify_scheme(input.substr(0, colon));
  std::string_view rest = input.substr(colon + 1);

  switch (scheme.kind) {
    case SchemeKind::kFile:
      return parse_file(rest, out);
    case SchemeKind::kSpecial:
      while (!rest.empty() && is_separator(rest.front(), true)) rest.remove_prefix(1);
      return parse_authority_and_path(rest, scheme, out);
    case SchemeKind::kOther:
      break;
  }
  if (rest.starts_with("//")) return parse_authority_and_path(rest.substr(2), scheme, out);
  if (rest.starts_with('/')) {
    parse_path(rest.substr(1), {.special = false, .file = false}, out.path_text);
    return true;
  }
  parse_opaque_path(rest, cut_short, out.path_text);
  return true;
}

}  // namespace

bool decompose(std::string_view input, UrlParts& out) {
  return decompose_plain_http(input, out) || decompose_general(input, out);
}

bool decompose_general(std::string_view input, UrlParts& out) {
  out.has_host = false;
  out.host_text.clear();
  out.port = 0;
  out.path_text.clear();
  const bool parsed = parse_any(input, out);
  out.host = out.host_text;
  out.path = out.path_text;
  return parsed;
}

}  // namespace zelk::url
