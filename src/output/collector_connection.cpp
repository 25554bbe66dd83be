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
  if (failed(context)) return std::get<ConnectionError>(std::move(context));
  ZELK_LOG(Level::Trace, kTargetOutput, "TLSConnector is builded");

  auto addresses = resolve_collector_address(address);
  if (failed(addresses)) return std::get<ConnectionError>(std::move(addresses));
  auto socket = connect_tcp(std::get<0>(addresses), settings.connect_timeout, settings.io_timeout);
  if (failed(socket)) return std::get<ConnectionError>(std::move(socket));
  ZELK_LOG(Level::Info, kTargetOutput, "TCPStream is connect");

  Result<TlsConnection> connection = [&]() -> Result<TlsConnection> {
    auto ssl = make_client_ssl(*std::get<0>(context), settings.domain);
    if (failed(ssl)) return std::get<ConnectionError>(std::move(ssl));
    return TlsConnection::handshake(std::get<0>(std::move(socket)), std::get<0>(std::move(ssl)));
  }();
  ZELK_LOG(Level::Trace, kTargetOutput, "Return TLS STREAM");
  std::get<0>(context).reset();  // the connection holds what it still needs
  if (failed(connection)) return connection;

  // Only reached with a peer verified for the collector domain: the token
  // never goes to anyone else.
  TlsConnection& stream = std::get<0>(connection);
  ZELK_LOG(Level::Info, kTargetOutput, "Prepare write token");
  WriteOutcome written = stream.write_all(token_line);
  ZELK_LOG(Level::Trace, kTargetOutput,
           "Write token payload to server. Write bytes: ", write_outcome_text(written));
  if (written.error) return ConnectionError::transient(*written.error);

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
                                      BackoffEnvironment environment) {
  ExponentialBackoff backoff(std::move(environment));
  ZELK_LOG(Level::Info, kTargetOutput, "BackOff configured");
  return retry_with_backoff(backoff, [&] { return connect_once(address, token_line, settings); });
}

}  // namespace zelk::output
