/*
 * Converts between host text and numeric addresses. ends_in_a_number looks only at the last label,
 * while parse_ipv4 splits the text at dots and has parse_ipv4_number read every part, so a text
 * that passes the first can still be refused by the second, as "09" is. parse_ipv6 fills eight
 * pieces from left to right and moves those after "::" to the end once the input is used up. The
 * append functions add to what the caller's string already holds.
 */
#include "url/ip_address.h"

#include <charconv>
#include <utility>

#include "url/byte_classes.h"

namespace zelk::url {

namespace {

// Anything at or above this fails every caller's range check, so parsing
// saturates here instead of overflowing on long digit strings.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 32;

bool has_hex_prefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// One part of an IPv4 address, saturated at kTooLarge.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (has_hex_prefix(input)) {
    // A bare "0x" leaves no digits here, skips the loop below and reads as 0.
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The value is at most 2^32 before each multiplication, so the largest step, 2^32 * 16 + 15,
    // fits in 64 bits. Without the clamp a long digit string could wrap around to a small,
    // acceptable number.
    if (value > kTooLarge) value = kTooLarge;
  }
  return value;
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    if (domain.size() == 1) return false;
    domain.remove_suffix(1);
  }
  const size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  if (all_digits) return true;
  if (!has_hex_prefix(last)) return false;
  for (char c : last.substr(2)) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
  std::uint64_t numbers[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    if (count == 4) return std::nullopt;
    const size_t dot = input.find('.', start);
    // On the last part dot is npos, so dot - start is a huge count, which substr cuts at the end
    // of the input.
    const auto number = parse_ipv4_number(input.substr(start, dot - start));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  // The last of count parts covers 5 - count bytes: "1.65535" has count 2, so the limit is 1 <<
  // 24. A lone saturated number equals the limit 1 << 32 and is refused too.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const auto at_end = [&] { return p >= input.size(); };

  if (!input.empty() && input[0] == ':') {
    if (input.size() < 2 || input[1] != ':') return std::nullopt;
    p += 2;
    // The index skipped here stays zero and stands for the "::", which therefore covers at least
    // one piece. compress is the index of the first piece after it.
    compress = ++piece;
  }
  while (!at_end()) {
    if (piece == 8) return std::nullopt;
    if (input[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && !at_end() && hex_value(input[p]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (!at_end() && input[p] == '.') {
      // A dotted IPv4 tail fills the last two pieces.
      if (length == 0) return std::nullopt;
      // These digits were read as hex; step back and read them again as decimal.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!at_end()) {
        if (numbers_seen > 0) {
          if (input[p] != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (at_end() || !is_ascii_digit(input[p])) return std::nullopt;
        int ipv4_piece = -1;
        while (!at_end() && is_ascii_digit(input[p])) {
          const int digit = input[p] - '0';
          if (ipv4_piece == 0) return std::nullopt;  // no leading zeros
          ipv4_piece = ipv4_piece < 0 ? digit : ipv4_piece * 10 + digit;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!at_end() && input[p] == ':') {
      ++p;
      if (at_end()) return std::nullopt;
    } else if (!at_end()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first. "1::2" leaves 1, 0, 2 with compress
    // 2 and piece 3, so one swap takes the 2 from index 2 to index 7 and puts a zero in its place.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void append_ipv4(std::string& out, std::uint32_t address) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned byte = (address >> shift) & 0xFF;
    if (byte >= 100) out.push_back(static_cast<char>('0' + byte / 100));
    if (byte >= 10) out.push_back(static_cast<char>('0' + byte / 10 % 10));
    out.push_back(static_cast<char>('0' + byte % 10));
    if (shift != 0) out.push_back('.');
  }
}

void append_ipv6(std::string& out, const Ipv6Address& address) {
  // The first longest run of zero pieces, if at least two long.
  size_t best_start = 8, best_length = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // best_length starts at 1 and the test is strict, so a single zero never counts and the
    // earlier of two equal runs wins.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  char text[48];
  char* end = text;
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      *end++ = ':';
      // A piece before the run has already written its own colon, so one more makes "::"; a run at
      // index 0 has to write both.
      if (i == 0) *end++ = ':';
      i += best_length - 1;
      continue;
    }
    end = std::to_chars(end, text + sizeof text, address[i], 16).ptr;
    if (i != 7) *end++ = ':';
  }
  out.append(text, end);
}

}  // namespace zelk::url
