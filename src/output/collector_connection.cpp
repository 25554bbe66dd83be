/*
 * Opens a connection to the collector and presents the token on it, once or repeatedly under a
 * back-off. An attempt goes through TLS context, address, TCP socket, handshake, token line and
 * answer, and the first step that fails returns its error. That error's kind steers the retries: a
 * permanent one ends them, a transient one leads to another attempt while the back-off allows it.
 */
#include "output/collector_connection.h"

#include "logging/log.h"
#include "output/socket_address.h"
#include "output/tcp_connect.h"
#include "output/tls_context.h"

namespace zelk::output {
namespace {

using logging::kTargetOutput;
using logging::Level;

std::string write_outcome_text(const WriteOutcome& outcome) {
  if (outcome.error) return "Err(" + *outcome.error + ")";
  return "Ok(" + std::to_string(outcome.written) + ")";
}

}  // namespace

Result<TlsConnection> connect_once(std::string_view address, std::string_view token_line,
                                   const ConnectionSettings& settings) {
  ZELK_LOG(Level::Trace, kTargetOutput, "Try to connect to remote server.");

  auto context = make_client_context();
  if (!context.ok()) return std::move(context).error();
  ZELK_LOG(Level::Trace, kTargetOutput, "TLSConnector is builded");

  auto addresses = resolve_collector_address(address);
  if (!addresses.ok()) return std::move(addresses).error();
  auto socket = connect_tcp(addresses.value(), settings.connect_timeout, settings.io_timeout);
  if (!socket.ok()) return std::move(socket).error();
  ZELK_LOG(Level::Info, kTargetOutput, "TCPStream is connect");

  // The lambda gathers both ways to fail here, creating the SSL object and the handshake, into one
  // result, so the context is released below on success and failure alike.
  Result<TlsConnection> connection = [&]() -> Result<TlsConnection> {
    auto ssl = make_client_ssl(*context.value(), settings.domain);
    if (!ssl.ok()) return std::move(ssl).error();
    return TlsConnection::handshake(std::move(socket).value(), std::move(ssl).value());
  }();
  // Logged after a failed handshake too, so this message alone does not show that a connection
  // exists.
  ZELK_LOG(Level::Trace, kTargetOutput, "Return TLS STREAM");
  context.value().reset();  // the connection holds what it still needs
  if (!connection.ok()) return connection;

  // Only reached with a peer verified for the collector domain: the token
  // never goes to anyone else.
  TlsConnection& stream = connection.value();
  ZELK_LOG(Level::Info, kTargetOutput, "Prepare write token");
  WriteOutcome written = stream.write_all(token_line);
  ZELK_LOG(Level::Trace, kTargetOutput,
           "Write token payload to server. Write bytes: ", write_outcome_text(written));
  if (written.error) return ConnectionError::transient(*written.error);

  // The bytes are not examined: one byte accepts as well as ten. What a longer answer has beyond
  // ten is not consumed by this read.
  char answer[10] = {};
  ReadOutcome read = stream.read_once(answer, sizeof answer);
  switch (read.status) {
    case ReadOutcome::Status::Failed:
      return ConnectionError::transient(read.error);
    case ReadOutcome::Status::EndOfStream:
      ZELK_LOG(Level::Warn, kTargetOutput, kTokenRefusedText);
      return ConnectionError::permanent(std::string(kTokenRefusedText));
    case ReadOutcome::Status::Data:
      break;
  }
  ZELK_LOG(Level::Info, kTargetOutput, "Token Valid");
  return connection;
}

Result<TlsConnection> recreate_stream(std::string_view address, std::string_view token_line,
                                      const ConnectionSettings& settings,
                                      BackoffEnvironment environment,
                                      BackoffSettings backoff_settings) {
  ExponentialBackoff backoff(std::move(environment), backoff_settings);
  ZELK_LOG(Level::Info, kTargetOutput, "BackOff configured");
  // Each attempt starts from the beginning, address resolution included, and reads the same two
  // views, so the strings behind them must live until this returns.
  return retry_with_backoff(backoff, [&] { return connect_once(address, token_line, settings); });
}

}  // namespace zelk::output
