// Opening an authenticated connection to the collector.
//
// Per connection: TCP connect, TLS handshake verified for the collector
// domain, the token line, and one read of its answer (any byte accepts; end
// of stream refuses).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "output/life/worker_life.h"
#include "output/net/outcome.h"
#include "output/tls/tls_connection.h"
#include "output/worker/backoff.h"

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

// Why a token can never be sent: it would end its own line early.
inline constexpr std::string_view kInvalidTokenText =
    "invalid token: it holds a line break or a NUL byte";

// One attempt, waiting through `worker` and reporting its steps as the
// worker's state. A refused token, a token that holds CR, LF or NUL, and an
// address that can never work are Refused; a stop during a wait is Stopped;
// everything else (Failed, Closed) is worth another attempt. `token_line` is the token
// followed by CR LF.
Outcome<TlsConnection> connect_once(std::string_view address, std::string_view token_line,
                                    const ConnectionSettings& settings, WorkerHandle& worker);

// Attempts under a fresh back-off until one succeeds, one is refused,
// the workers are told to stop, or the back-off gives up; then returns the
// last error. `on_failure` sees every failed attempt's error but a stop.
Outcome<TlsConnection> connect_with_backoff(
    std::string_view address, std::string_view token_line, const ConnectionSettings& settings,
    WorkerHandle& worker, BackoffEnvironment environment, BackoffSettings backoff_settings = {},
    const std::function<void(const Failure&)>& on_failure = {});

}  // namespace zelk::output
