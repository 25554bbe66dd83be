/*
 * Finds where the parts of a URL end in one forward pass, without copying or changing the input.
 * Where SSE2 is compiled in, both scans read 16-byte blocks while a whole one remains, then finish
 * byte by byte through the class table. The two loops share the index and the result, so both must
 * apply the same rules.
 */
#include "url/input_scan.h"

#include "url/byte_classes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelk::url {

InputScan scan_input(std::string_view input) {
  InputScan scan{0, false};
  const char* data = input.data();
  const std::size_t size = input.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i question = _mm_set1_epi8('?');
  const __m128i hash = _mm_set1_epi8('#');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  // Only whole blocks are loaded, so nothing past the view is read: with 37 bytes, blocks start at
  // 0 and 16, and the loop below takes bytes 32 to 36.
  for (; i + 16 <= size; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const int ends = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, question), _mm_cmpeq_epi8(chunk, hash)));
    const int spaces = _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, tab), _mm_cmpeq_epi8(chunk, line_feed)),
                     _mm_cmpeq_epi8(chunk, carriage_return)));
    if (ends != 0) {
      const int first_end = __builtin_ctz(static_cast<unsigned>(ends));
      scan.end = i + static_cast<std::size_t>(first_end);
      // Tabs and newlines count only before the end: with first_end 3 the mask is 0b111, bytes 0
      // to 2 of this block.
      scan.has_tab_or_newline = scan.has_tab_or_newline || (spaces & ((1 << first_end) - 1)) != 0;
      return scan;
    }
    scan.has_tab_or_newline = scan.has_tab_or_newline || spaces != 0;
  }
#endif
  for (; i < size; ++i) {
    const std::uint16_t classes = kByteClasses[static_cast<unsigned char>(data[i])];
    if (classes & kEndsParsedPart) break;
    if (classes & kTabOrNewline) scan.has_tab_or_newline = true;
  }
  scan.end = i;
  return scan;
}

AuthorityScan scan_authority(std::string_view rest, bool special) {
  AuthorityScan scan{0, std::string_view::npos, true};
  const char* data = rest.data();
  const std::size_t size = rest.size();
  const std::uint16_t separators = special ? kSlash | kBackslash : kSlash;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i slash = _mm_set1_epi8('/');
  // For non-special URLs this repeats the slash, so a backslash never ends the authority there.
  const __m128i backslash = _mm_set1_epi8(special ? '\\' : '/');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i at = _mm_set1_epi8('@');
  const __m128i bracket = _mm_set1_epi8('[');
  for (; i + 16 <= size; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const auto mask = [&chunk](__m128i byte) {
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, byte)));
    };
    const unsigned ends = mask(slash) | mask(backslash);
    // Keeps the bits below the first separator: at byte 5 the mask is 0x1F, so an "@" in the path
    // is ignored.
    const unsigned before_end = ends ? (1u << __builtin_ctz(ends)) - 1 : 0xFFFFu;
    if ((mask(at) | mask(bracket)) & before_end) scan.simple = false;
    const unsigned colons = mask(colon) & before_end;
    if (colons && scan.colon == std::string_view::npos) {
      scan.colon = i + static_cast<std::size_t>(__builtin_ctz(colons));
    }
    if (ends) {
      scan.end = i + static_cast<std::size_t>(__builtin_ctz(ends));
      if (!scan.simple) scan.colon = std::string_view::npos;
      return scan;
    }
  }
#endif
  for (; i < size; ++i) {
    const char c = data[i];
    if (!has_class(c, separators | kAuthorityDelimiter)) continue;
    if (has_class(c, separators)) break;
    if (c == ':' && scan.colon == std::string_view::npos) scan.colon = i;
    if (c == '@' || c == '[') scan.simple = false;
  }
  scan.end = i;
  // Cleared only once the scan ends, since a colon can come before the "@", as in user:pw@host.
  if (!scan.simple) scan.colon = std::string_view::npos;
  return scan;
}

}  // namespace zelk::url
