#include "core/document/json_string.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelk::core {

namespace {

// 0: copy as is; otherwise the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

constexpr std::size_t kLongestEscape = 6;  // \u00XX

// Room kept beyond the unwritten rest of the text: both quotes. Blocks are
// only copied whole where that many bytes of text are left.
constexpr std::size_t kQuotes = 2;

// A block of text: the bytes that need an escape (`escapes`, a mask with
// the first byte lowest), and whether any byte is 0x80 or above (`high`).
struct WordBlock {
  static constexpr std::size_t kWidth = 8;
  static constexpr std::size_t kRun = 1;  // runs of words measured slower
  static constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  static constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t word;

  static WordBlock load(const char* s) noexcept {
    WordBlock b;
    std::memcpy(&b.word, s, sizeof b.word);
    return b;
  }
  void store(char* p) const noexcept { std::memcpy(p, &word, sizeof word); }

  // Each test marks the high bit of matching bytes. A borrow may also mark
  // bytes after a true match, never before one, so the first mark is exact.
  std::uint64_t escapes() const noexcept {
    const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    return control | ((quote - kOnes) & ~quote & kHighs) |
           ((backslash - kOnes) & ~backslash & kHighs);
  }
  static std::size_t first(std::uint64_t mask) noexcept {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  }
  std::uint64_t high() const noexcept { return word & kHighs; }
};

#if defined(__SSE2__)
struct Sse2Block {
  static constexpr std::size_t kWidth = 16;
  static constexpr std::size_t kRun = 4;  // blocks tested at once in a long clean text
  __m128i bytes;

  static Sse2Block load(const char* s) noexcept {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))};
  }
  void store(char* p) const noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes); }

  std::uint64_t escapes() const noexcept {
    // Unsigned x <= 0x1f: nothing is left after subtracting 0x1f with saturation.
    const __m128i control =
        _mm_cmpeq_epi8(_mm_subs_epu8(bytes, _mm_set1_epi8(0x1f)), _mm_setzero_si128());
    const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
  }
  static std::size_t first(std::uint64_t mask) noexcept {
    return static_cast<std::size_t>(std::countr_zero(mask));
  }
  std::uint64_t high() const noexcept { return static_cast<unsigned>(_mm_movemask_epi8(bytes)); }
};
using FastBlock = Sse2Block;
#else
using FastBlock = WordBlock;
#endif

char* put_escape(char* p, unsigned char c) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape = kEscape[c];
  p[0] = '\\';
  p[1] = escape;
  if (escape != 'u') return p + 2;
  std::memcpy(p + 2, "00", 2);
  p[4] = kHex[c >> 4];
  p[5] = kHex[c & 0xF];
  return p + 6;
}

constexpr std::size_t kNoEscape = ~std::size_t{0};

// Copies the block of text at `from` (at or before `s`) to the same place
// relative to `p`, and returns how many bytes from `s` on need no escape
// (kNoEscape: none in the block does). Bytes before `s` must be ones copied
// unchanged: copying them again changes nothing, and as none needs an
// escape, the first mark is at or after `s`.
template <class Block>
std::size_t copy_block(const char* from, const char* s, char* p, std::uint64_t& high) noexcept {
  const auto back = static_cast<std::size_t>(s - from);
  const Block block = Block::load(from);
  block.store(p - back);
  high |= block.high();
  const std::uint64_t escapes = block.escapes();
  return escapes == 0 ? kNoEscape : Block::first(escapes) - back;
}

constexpr std::size_t kPrefetchDistance = 2048;

// Copies Block::kRun blocks from `s` to `p` and says whether none of their
// bytes needs an escape. Long clean texts go through here: one test per
// run instead of one per block keeps the loop's branches off the copy.
template <class Block>
bool copy_clean_run(const char* s, char* p, std::uint64_t& high) noexcept {
  // A long text is mostly out of the cache by the time its document is
  // written: asking for its bytes well ahead of the copy (hardware
  // prefetching stops at each page) took a cold 100 KB text from 18 to 11 us.
  __builtin_prefetch(s + kPrefetchDistance);
  std::uint64_t escapes = 0;
  for (std::size_t i = 0; i < Block::kRun; ++i) {
    const Block block = Block::load(s + i * Block::kWidth);
    block.store(p + i * Block::kWidth);
    high |= block.high();
    escapes |= block.escapes();
  }
  return escapes == 0;
}

template <class Block>
void write_string_by(JsonBuffer& out, std::string_view text) {
  constexpr std::size_t kWide = Block::kWidth;
  constexpr std::size_t kWord = WordBlock::kWidth;
  const char* s = text.data();
  const char* const end = s + text.size();
  const char* clean_from = s;  // the bytes in [clean_from, s) were copied unchanged
  std::uint64_t high = 0;

  out.ensure(text.size() + kQuotes);
  char* p = out.cursor();
  *p++ = '"';
  for (;;) {
    // A run with an escape is copied again below, block by block.
    if constexpr (Block::kRun > 1) {
      while (static_cast<std::size_t>(end - s) >= Block::kRun * kWide &&
             copy_clean_run<Block>(s, p, high)) {
        s += Block::kRun * kWide;
        p += Block::kRun * kWide;
      }
    }
    const auto left = static_cast<std::size_t>(end - s);
    const auto unchanged = static_cast<std::size_t>(end - clean_from);
    std::size_t clean;  // bytes before the next one to escape
    if (left >= kWide) {
      clean = copy_block<Block>(s, s, p, high);
      if (clean == kNoEscape) {
        s += kWide;
        p += kWide;
        continue;
      }
    } else if (kWide > kWord && left >= kWord) {
      clean = copy_block<WordBlock>(s, s, p, high);
      if (clean == kNoEscape) {
        s += kWord;
        p += kWord;
        continue;
      }
    } else if (left == 0) {
      break;
    } else if (unchanged >= kWide || (kWide > kWord && unchanged >= kWord)) {
      // The last few bytes: one block ending with the text, reaching back
      // into bytes copied unchanged.
      clean = unchanged >= kWide ? copy_block<Block>(end - kWide, s, p, high)
                                 : copy_block<WordBlock>(end - kWord, s, p, high);
      if (clean == kNoEscape) {
        p += left;
        break;
      }
    } else {
      // A short text, or a tail just after an escape: byte by byte.
      clean = 0;
      while (clean < left && kEscape[static_cast<unsigned char>(s[clean])] == 0) {
        high |= static_cast<unsigned char>(s[clean]) & 0x80;
        p[clean] = s[clean];
        ++clean;
      }
      if (clean == left) {
        p += left;
        break;
      }
    }
    s += clean;
    p += clean;
    // Escapes are rare: the room for each is asked for when it comes.
    out.cursor() = p;
    out.ensure(static_cast<std::size_t>(end - s) + kLongestEscape + kQuotes);
    p = put_escape(out.cursor(), static_cast<unsigned char>(*s++));
    clean_from = s;
  }
  *p++ = '"';
  out.cursor() = p;
  if (high != 0) out.note_non_ascii();
}

}  // namespace

void write_string(JsonBuffer& out, std::string_view text) {
  write_string_by<FastBlock>(out, text);
}

void write_string_in_words(JsonBuffer& out, std::string_view text) {
  write_string_by<WordBlock>(out, text);
}

}  // namespace zelk::core
