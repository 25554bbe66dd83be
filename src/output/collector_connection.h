// Opening an authenticated connection to the collector.
//
// Per connection: TCP connect, TLS handshake verified for the collector
// domain, the token line, and one read of its answer (any byte accepts; end
// of stream refuses).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "output/backoff.h"
#include "output/connection_error.h"
#include "output/tls_connection.h"

namespace zelk::output {

// How long one address may take to accept the TCP connection.
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(10);
// How long one send or receive may block once connected (handshake included).
inline constexpr std::chrono::milliseconds kIoTimeout = std::chrono::seconds(60);

inline constexpr std::string_view kTokenRefusedText = "Token invalid. Connection Close";

// The host name the collector's certificate must be valid for, fixed at build time.
std::string_view collector_domain() noexcept;

struct ConnectionSettings {
  std::string domain{collector_domain()};
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds io_timeout = kIoTimeout;
};

// One attempt. A refused token and an address that can never work are
// permanent errors; everything else is transient.
Result<TlsConnection> connect_once(std::string_view address, std::string_view token_line,
                                   const ConnectionSettings& settings);

// Attempts under a fresh back-off until one succeeds, one fails permanently,
// or the back-off gives up; then returns the last error.
Result<TlsConnection> recreate_stream(std::string_view address, std::string_view token_line,
                                      const ConnectionSettings& settings,
                                      BackoffEnvironment environment,
                                      BackoffSettings backoff_settings = {});

}  // namespace zelk::output
