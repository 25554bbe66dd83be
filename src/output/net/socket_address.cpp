#include "output/net/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace zelk::output {
namespace {

// Decimal digits only, 0 to 65535: unsigned from_chars takes no sign and
// fails on an empty text or past the type's range.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first non-digit and still succeeds: for "443x" it reads 443 and leaves
  // end at the x, so end must be checked too.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<SocketAddress> ipv4_address(const std::string& host, std::uint16_t port) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  // The length is that of the IPv4 structure, not of the larger storage; the storage starts
  // zeroed, so fields not set here are zero.
  address.length = sizeof(sockaddr_in);
  return address;
}

std::optional<SocketAddress> ipv6_address(const std::string& host, std::uint16_t port) {
  SocketAddress address;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  address.length = sizeof(sockaddr_in6);
  return address;
}

// The port sits in a family-specific structure, so an address of another family is left unchanged.
void set_port(SocketAddress& address, std::uint16_t port) {
  if (address.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  } else if (address.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  }
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

std::string resolver_message(int code) {
  if (code == EAI_SYSTEM) {
    // GNU strerror_r: the text, in `buffer` or static; strerror is not thread-safe.
    char buffer[256];
    // With EAI_SYSTEM the real cause is in errno, so nothing that may change errno should run
    // between the lookup and this call.
    return strerror_r(errno, buffer, sizeof buffer);
  }
  return gai_strerror(code);
}

}  // namespace

std::optional<SocketAddress> parse_literal_socket_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // Brackets alone select IPv6. An unbracketed "::1:443" splits into "::1" and 443, and the IPv4
  // parser refuses that host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return ipv6_address(std::string(host.substr(1, host.size() - 2)), *port);
  }
  return ipv4_address(std::string(host), *port);
}

Outcome<std::vector<SocketAddress>> resolve_collector_address(std::string_view text) {
  // No retry can mend these; and the C functions below would stop reading at
  // a NUL byte, so a host with one inside is refused rather than cut short.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Failure::refused(std::string(kInvalidAddressText));
  }
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return Failure::refused(std::string(kInvalidPortText));
  if (text.find('\0') != std::string_view::npos) {
    return Failure::refused(std::string(kInvalidAddressText));
  }

  if (auto literal = parse_literal_socket_address(text)) {
    return std::vector<SocketAddress>{*literal};
  }

  std::string host(text.substr(0, colon));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int code = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  if (code != 0) {
    return Failure::failed("failed to lookup address information: " + resolver_message(code));
  }

  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    set_port(address, *port);
    addresses.push_back(address);
  }
  return addresses;
}

}  // namespace zelk::output
