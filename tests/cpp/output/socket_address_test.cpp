/*
 * Checks how a "host:port" text becomes socket addresses, by the path it takes: malformed text, a
 * failed lookup, a literal IP address and a host name. A result holds either a list of addresses
 * or a ConnectionError, so each test asserts which of the two it got before reading it. The
 * literal and host name tests read ports back through one helper that handles both address
 * families.
 */
#include "output/socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace zelk::output {
namespace {

// The port sits in network byte order in a family-specific struct, so the family picks the cast
// and ntohs makes the number comparable.
std::uint16_t port_of(const SocketAddress& address) {
  if (address.family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

TEST(ResolveCollectorAddress, MalformedAddressesGiveTheirTransientErrorText) {
  const struct {
    std::string_view address;
    std::string_view error;
  } cases[] = {
      {"", "invalid socket address"},
      {"collector.example", "invalid socket address"},
      {"collector.example:", "invalid port value"},
      {"collector.example:65536", "invalid port value"},
      {"collector.example:-1", "invalid port value"},
      {"collector.example:+443", "invalid port value"},
      {"collector.example: 443", "invalid port value"},
      {"collector.example:44x", "invalid port value"},
      {"[::1]", "invalid port value"},  // the last colon is inside the brackets
      {"127.0.0.1:99999", "invalid port value"},
  };
  // The kind matters as much as the text: retry_with_backoff tries again after a transient error
  // but gives up at once on a permanent one.
  for (const auto& row : cases) {
    auto result = resolve_collector_address(row.address);
    ASSERT_TRUE(failed(result)) << row.address;
    const auto& error = std::get<ConnectionError>(result);
    EXPECT_EQ(error.text, row.error) << row.address;
    EXPECT_EQ(error.kind, ConnectionError::Kind::Transient) << row.address;
  }
}

TEST(ResolveCollectorAddress, ResolverFailureNamesTheResolversMessage) {
  auto result = resolve_collector_address(":443");  // empty host: no such name
  ASSERT_TRUE(failed(result));
  const std::string& text = std::get<ConnectionError>(result).text;
  // A match at position 0 means the text starts with this prefix; the size check below then
  // requires some resolver message after it.
  EXPECT_EQ(text.rfind("failed to lookup address information: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string_view("failed to lookup address information: ").size());
}

TEST(ResolveCollectorAddress, LiteralAddressesNeedNoLookupAndKeepTheirPort) {
  const struct {
    std::string_view address;
    int family;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:8443", AF_INET, 8443},
      {"192.0.2.7:0", AF_INET, 0},
      {"[::1]:65535", AF_INET6, 65535},
      {"[2001:db8::2]:443", AF_INET6, 443},
  };
  for (const auto& row : cases) {
    ASSERT_TRUE(parse_literal_socket_address(row.address).has_value()) << row.address;
    auto result = resolve_collector_address(row.address);
    ASSERT_FALSE(failed(result)) << row.address;
    const auto& addresses = std::get<0>(result);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].family(), row.family) << row.address;
    EXPECT_EQ(port_of(addresses[0]), row.port) << row.address;
  }
  // Host names and bare IPv6 are not literal socket addresses.
  for (std::string_view text : {"localhost:443", "::1:443", "1.2.3:443", "[127.0.0.1]:443"}) {
    EXPECT_FALSE(parse_literal_socket_address(text).has_value()) << text;
  }
}

TEST(ResolveCollectorAddress, HostNamesResolveWithThePortOnEveryAddress) {
  auto result = resolve_collector_address("localhost:7443");
  // The streamed text is evaluated only when the assertion fails, so std::get never asks a
  // successful result for its error.
  ASSERT_FALSE(failed(result)) << std::get<ConnectionError>(result).text;
  const auto& addresses = std::get<0>(result);
  ASSERT_FALSE(addresses.empty());
  for (const auto& address : addresses) EXPECT_EQ(port_of(address), 7443);
}

}  // namespace
}  // namespace zelk::output
