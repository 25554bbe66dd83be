/*
 * Checks how "host:port" text becomes socket addresses, covering both the full resolver and the
 * parser that accepts only numeric addresses. Malformed text has to come back as Refused, while a
 * failed name lookup comes back as Failed, so a caller can tell a permanent error from one worth
 * retrying. Numeric addresses go through both functions, and the port is read back from the raw
 * socket structure. The host name cases depend on the machine's own resolver.
 */
#include "output/net/socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "output/net/log_quote.h"

namespace zelk::output {
namespace {

std::uint16_t port_of(const SocketAddress& address) {
  // The family decides which sockaddr layout the storage is read as. Ports are kept there in
  // network byte order, hence ntohs.
  if (address.family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
}

TEST(ResolveCollectorAddress, AddressesThatCanNeverWorkArePermanentErrors) {
  using namespace std::string_view_literals;
  // Rows with a NUL need the sv suffix, because a view built from a plain char pointer ends at the
  // first NUL. Their literals are split where a digit follows: "\0127" would be read as the octal
  // escape \012 and then '7'. Port 65536 is one past what 16 bits hold.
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
      // A NUL byte would cut the host short in every C function after it.
      {"127.0.0.1\0junk:443"sv, "invalid socket address"},
      {"\0"
       "127.0.0.1:443"sv,
       "invalid socket address"},
      {"localhost\0.example:443"sv, "invalid socket address"},
      {"[::1\0]:443"sv, "invalid socket address"},
      {"127.0.0.1:44\0"sv, "invalid port value"},
      {"127.0.0.1:\0"
       "443"sv,
       "invalid port value"},
  };
  for (const auto& row : cases) {
    const std::string shown = quote_for_log(row.address);
    auto result = resolve_collector_address(row.address);
    ASSERT_FALSE(result.has_value()) << shown;
    const auto& error = result.error();
    EXPECT_EQ(error.text, row.error) << shown;
    EXPECT_EQ(error.status, Status::Refused) << shown;
    EXPECT_FALSE(parse_literal_socket_address(row.address).has_value()) << shown;
  }
}

TEST(ResolveCollectorAddress, ResolverFailureNamesTheResolversMessage) {
  // The port is valid, so this gets past the syntax checks that refuse an empty string and fails
  // in the lookup instead.
  auto result = resolve_collector_address(":443");  // empty host: no such name
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, Status::Failed);  // a lookup may work later
  const std::string& text = result.error().text;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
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
    ASSERT_TRUE(result.has_value()) << row.address;
    const auto& addresses = result.value();
    // Stops the test before addresses[0] is read from an empty list.
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].family(), row.family) << row.address;
    EXPECT_EQ(port_of(addresses[0]), row.port) << row.address;
  }
  // Host names and bare IPv6 are not literal socket addresses.
  for (std::string_view text : {"localhost:443", "::1:443", "1.2.3:443", "[127.0.0.1]:443"}) {
    // An IPv4 address needs all four parts, and brackets are for IPv6 only.
    EXPECT_FALSE(parse_literal_socket_address(text).has_value()) << text;
  }
}

TEST(ResolveCollectorAddress, HostNamesResolveWithThePortOnEveryAddress) {
  // localhost may give IPv4, IPv6 or both, so the number of addresses is left open and each one's
  // port is checked.
  auto result = resolve_collector_address("localhost:7443");
  ASSERT_TRUE(result.has_value()) << result.error().text;
  const auto& addresses = result.value();
  ASSERT_FALSE(addresses.empty());
  for (const auto& address : addresses) EXPECT_EQ(port_of(address), 7443);
}

}  // namespace
}  // namespace zelk::output
