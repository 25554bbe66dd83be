// Feeds arbitrary text to the collector-address parser. A literal address
// that parses must print back (inet_ntop) to an address that parses to the
// same bytes; text that is not literal must be refused for the reason its
// port gives. Text that would reach the resolver is never passed on: the
// fuzzer must not send name lookups off the machine.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "output/net/socket_address.h"

namespace {

using zelk::output::SocketAddress;

void check(bool property) {
  if (!property) std::abort();
}

// Decimal digits only (leading zeros allowed), 0 to 65535.
bool is_port(std::string_view text) {
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = std::min(value * 10 + static_cast<unsigned long>(c - '0'), 65536ul);
  }
  return value <= 65535;
}

std::uint16_t port_of(const SocketAddress& address) {
  if (address.family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

std::string reprint(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    check(inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host) != nullptr);
    return "[" + std::string(host) + "]:" + std::to_string(port_of(address));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
  check(inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host) != nullptr);
  return std::string(host) + ":" + std::to_string(port_of(address));
}

void check_literal(std::string_view text, const SocketAddress& address) {
  const bool v6 = address.family() == AF_INET6;
  check(v6 || address.family() == AF_INET);
  check(address.length == (v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)));
  const std::size_t colon = text.rfind(':');
  check(colon != std::string_view::npos && is_port(text.substr(colon + 1)));
  check(port_of(address) == std::stoul(std::string(text.substr(colon + 1))));

  const auto again = zelk::output::parse_literal_socket_address(reprint(address));
  check(again.has_value() && again->length == address.length &&
        std::memcmp(&again->storage, &address.storage, address.length) == 0);

  auto resolved = zelk::output::resolve_collector_address(text);
  check(resolved.has_value());
  const auto& list = resolved.value();
  check(list.size() == 1 && std::memcmp(&list[0].storage, &address.storage, address.length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto literal = zelk::output::parse_literal_socket_address(text)) {
    check_literal(text, *literal);
    return 0;
  }
  const std::size_t colon = text.rfind(':');
  const bool good_port = colon != std::string_view::npos && is_port(text.substr(colon + 1));
  const bool has_nul = text.find('\0') != std::string_view::npos;
  if (good_port && !has_nul) return 0;  // a host name with a good port: the resolver's business
  // Everything else can never work: refused at once, for good, and never
  // passed on cut short at a NUL byte.
  auto resolved = zelk::output::resolve_collector_address(text);
  check(!resolved.has_value());
  const auto& error = resolved.error();
  check(error.status == zelk::output::Status::Refused);
  check(error.text == (colon == std::string_view::npos || good_port ? "invalid socket address"
                                                                    : "invalid port value"));
  return 0;
}
