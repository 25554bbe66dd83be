// Turns the collector address "host:port" into the socket addresses to try.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string_view>
#include <vector>

#include "output/net/outcome.h"

namespace zelk::output {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const noexcept { return storage.ss_family; }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Errors of an address that can never work: no colon, or a NUL byte in the
// host ("invalid socket address"), or a port (after the last colon) that is
// not a decimal number from 0 to 65535, a NUL byte in it included ("invalid
// port value"). They are Refused; a failed lookup is Failed.
inline constexpr std::string_view kInvalidAddressText = "invalid socket address";
inline constexpr std::string_view kInvalidPortText = "invalid port value";

// "192.0.2.1:443" or "[2001:db8::1]:443"; nullopt for anything else.
std::optional<SocketAddress> parse_literal_socket_address(std::string_view text);

// A literal socket address as it is; otherwise the text is split at its last
// colon and the host is resolved. The addresses keep the resolver's order.
// Malformed addresses are Refused, resolver failures Failed.
Outcome<std::vector<SocketAddress>> resolve_collector_address(std::string_view text);

}  // namespace zelk::output
