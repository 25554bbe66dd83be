/*
 * Builds the serialized path in `out`, which starts empty and afterwards holds "/"-led segments.
 * parse_path first asks is_verbatim_path whether the input can be copied whole; otherwise it goes
 * segment by segment, appending, escaping or skipping each, and has shorten take one back for
 * "..". Opaque paths have no segments and are only escaped.
 */
#include "url/path.h"

#include "url/byte_classes.h"
#include "url/percent_encoding.h"

namespace zelk::url {

namespace {

bool is_encoded_dot(std::string_view s) {
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e';
}

bool is_single_dot(std::string_view s) {
  return s == "." || is_encoded_dot(s);
}

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4)
    return (s[0] == '.' && is_encoded_dot(s.substr(1))) ||
           (s[3] == '.' && is_encoded_dot(s.substr(0, 3)));
  return s.size() == 6 && is_encoded_dot(s.substr(0, 3)) && is_encoded_dot(s.substr(3));
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Drops the last segment, except a file URL's lone drive letter, which ".."
// never climbs above.
void shorten(std::string& path, PathRules rules) {
  if (path.empty()) return;
  const size_t last_slash = path.rfind('/');
  if (rules.file && last_slash == 0 && path.size() == 3 && is_ascii_alpha(path[1]) &&
      path[2] == ':') {
    return;
  }
  // Segments go in with their "/" in front, so a non-empty path has one to find: "/a/b" becomes
  // "/a", and "/a" becomes empty.
  path.resize(last_slash);
}

// Paths of API calls rarely need any rewriting: no escapes, no "." or ".."
// segments, no backslashes, no drive letters. Such a path is kept verbatim.
bool is_verbatim_path(std::string_view input, PathRules rules) {
  if (rules.file) return false;
  // A percent sign counts because "%2e" may spell a dot segment.
  const std::uint16_t rewritten = kPathEscape | kPercent | (rules.special ? kBackslash : 0);
  bool segment_start = true;
  for (char c : input) {
    const std::uint16_t classes = kByteClasses[static_cast<unsigned char>(c)];
    if ((classes & rewritten) || (segment_start && (classes & kDot))) return false;
    segment_start = classes & kSlash;
  }
  return true;
}

}  // namespace

void parse_path(std::string_view input, PathRules rules, std::string& out) {
  if (is_verbatim_path(input, rules)) {
    out.push_back('/');
    out.append(input);
    return;
  }
  const std::uint16_t separators = rules.special ? kSlash | kBackslash : kSlash;
  size_t start = 0;
  while (true) {
    // Most segments need no escaping; find that out in the same pass.
    size_t end = start;
    while (end < input.size() && !has_class(input[end], separators | kPathEscape)) ++end;
    // The first loop stops at a separator or at a byte to escape; only the latter makes the
    // segment not plain.
    const bool plain = end == input.size() || has_class(input[end], separators);
    while (end < input.size() && !has_class(input[end], separators)) ++end;
    const bool last = end == input.size();
    const std::string_view segment = input.substr(start, end - start);
    if (is_double_dot(segment)) {
      shorten(out, rules);
      // A final dot segment still leaves a trailing slash: "a/b/.." ends as "/a/".
      if (last) out.push_back('/');
    } else if (is_single_dot(segment)) {
      if (last) out.push_back('/');
    } else if (rules.file && out.empty() && is_windows_drive_letter(segment)) {
      // "C|" is stored as "/C:", the one form shorten recognizes and keeps.
      out.push_back('/');
      out.push_back(segment[0]);
      out.push_back(':');
    } else if (plain) {
      out.push_back('/');
      out.append(segment);
    } else {
      out.push_back('/');
      append_percent_encoded(out, segment, EncodeSet::kPath);
    }
    if (last) return;
    // After a trailing separator start equals the input's size, so one more round appends the
    // empty last segment: "a/" gives "/a/".
    start = end + 1;
  }
}

void parse_opaque_path(std::string_view input, bool cut_short, std::string& out) {
  out.clear();
  if (cut_short && !input.empty() && input.back() == ' ') {
    // Only the last space is escaped; earlier ones go through the encoder with the rest.
    append_percent_encoded(out, input.substr(0, input.size() - 1), EncodeSet::kC0Control);
    out.append("%20");
  } else {
    append_percent_encoded(out, input, EncodeSet::kC0Control);
  }
}

}  // namespace zelk::url
