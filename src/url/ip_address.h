// IPv4 and IPv6 host addresses: parsing in all the forms URLs allow, and
// serialization in the one canonical form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::url {

using Ipv6Address = std::array<std::uint16_t, 8>;

// True when the last label of `domain` (ignoring one trailing dot) is a
// number: all decimal digits, or "0x" with hex digits. Such a host must be
// an IPv4 address or nothing.
bool ends_in_a_number(std::string_view domain);

// Up to four dot-separated numbers, each decimal, octal ("0" prefix) or hex
// ("0x" prefix); the last one fills the remaining bytes ("1.65535" is 1.0.255.255).
std::optional<std::uint32_t> parse_ipv4(std::string_view input);

// The text between the brackets, with "::" compression and a dotted IPv4 tail.
std::optional<Ipv6Address> parse_ipv6(std::string_view input);

// Dotted decimal.
void append_ipv4(std::string& out, std::uint32_t address);

// Lower-case hex pieces with the first longest run of two or more zero pieces
// written as "::"; no brackets.
void append_ipv6(std::string& out, const Ipv6Address& address);

}  // namespace zelk::url
