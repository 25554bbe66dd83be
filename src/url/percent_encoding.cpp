/*
 * Escapes and unescapes URL text, appending to the caller's string. append_percent_encoded copies
 * runs that need no escape and turns single ASCII bytes into "%XX"; for higher bytes it asks
 * next_utf8 how far the next sequence reaches and whether it is well formed.
 * append_percent_decoded works on bytes alone and does not check that its result is UTF-8.
 */
#include "url/percent_encoding.h"

#include <cstdint>

#include "url/byte_classes.h"

namespace zelk::url {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

void append_escaped_byte(std::string& out, unsigned char byte) {
  const char escaped[3] = {'%', kHexUpper[byte >> 4], kHexUpper[byte & 0xF]};
  out.append(escaped, 3);
}

}  // namespace

Utf8Step next_utf8(std::string_view in) {
  const auto byte = [&](size_t i) { return static_cast<std::uint8_t>(in[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {1, true};
  size_t length;
  std::uint8_t second_min = 0x80, second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // overlong
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;  // overlong
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= in.size()) return {i, false};
    const std::uint8_t low = i == 1 ? second_min : 0x80;
    const std::uint8_t high = i == 1 ? second_max : 0xBF;
    // The offending byte is not counted, so it starts the next step: E2 82 41 gives length 2,
    // ill-formed, and 41 is then read as "A".
    if (byte(i) < low || byte(i) > high) return {i, false};
  }
  return {length, true};
}

void append_percent_encoded(std::string& out, std::string_view in, EncodeSet set) {
  const std::uint16_t escape = set == EncodeSet::kPath ? kPathEscape : kC0Escape;
  size_t i = 0;
  while (i < in.size()) {
    // Most text needs no escape: copy it a run at a time.
    const size_t run_start = i;
    while (i < in.size() && !has_class(in[i], escape)) ++i;
    out.append(in.data() + run_start, i - run_start);
    if (i == in.size()) return;

    const auto byte = static_cast<unsigned char>(in[i]);
    if (byte < 0x80) {
      append_escaped_byte(out, byte);
      ++i;
      continue;
    }
    const Utf8Step step = next_utf8(in.substr(i));
    if (step.well_formed) {
      for (size_t k = 0; k < step.length; ++k) {
        append_escaped_byte(out, static_cast<unsigned char>(in[i + k]));
      }
    } else {
      out.append("%EF%BF%BD");
    }
    // The length is at least 1 even for ill-formed input, so the loop always advances.
    i += step.length;
  }
}

void append_percent_decoded(std::string& out, std::string_view in) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int high = hex_value(in[i + 1]);
      const int low = hex_value(in[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips both digits, so decoded output is not decoded again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
}

}  // namespace zelk::url
