#include "output/worker/collector_connection.h"

#include "logging/log.h"
#include "output/net/socket_address.h"
#include "output/net/tcp_connect.h"
#include "output/tls/tls_context.h"

namespace zelk::output {
namespace {

using logging::kTargetOutput;
using logging::Level;

std::string write_outcome_text(const WriteOutcome& outcome) {
  if (outcome.error) return "Err(" + *outcome.error + ")";
  return "Ok(" + std::to_string(outcome.written) + ")";
}

// The token travels as one line: a line break or a NUL byte inside it would
// let it end early and put what follows into the stream as if it were a
// document of this process.
bool token_can_be_sent(std::string_view token_line) {
  if (!token_line.ends_with("\r\n")) return false;
  token_line.remove_suffix(2);
  return token_line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<TlsConnection> connect_once(std::string_view address, std::string_view token_line,
                                   const ConnectionSettings& settings, WorkerHandle& worker) {
  ZELK_LOG(Level::Trace, kTargetOutput, "Try to connect to remote server.");
  if (!token_can_be_sent(token_line)) {
    return ConnectionError::permanent(std::string(kInvalidTokenText));
  }

  worker.set_state(WorkerState::Connecting);
  auto context = shared_client_context();
  if (!context.ok()) return std::move(context).error();
  ZELK_LOG(Level::Trace, kTargetOutput, "TLSConnector is builded");

  worker.set_state(WorkerState::Resolving);
  auto addresses = worker.outside([&] { return resolve_collector_address(address); });
  if (!addresses.ok()) return std::move(addresses).error();
  worker.set_state(WorkerState::Connecting);
  auto socket = connect_tcp(addresses.value(), settings.connect_timeout, worker);
  if (!socket.ok()) return std::move(socket).error();
  ZELK_LOG(Level::Info, kTargetOutput, "TCPStream is connect");

  worker.set_state(WorkerState::Handshake);
  Result<TlsConnection> connection = [&]() -> Result<TlsConnection> {
    auto ssl = make_client_ssl(*context.value(), settings.domain);
    if (!ssl.ok()) return std::move(ssl).error();
    return TlsConnection::handshake(std::move(socket).value(), std::move(ssl).value(), worker,
                                    settings.io_timeout);
  }();
  ZELK_LOG(Level::Trace, kTargetOutput, "Return TLS STREAM");
  context.value().reset();  // the connection holds what it still needs
  if (!connection.ok()) return connection;

  // Only reached with a peer verified for the collector domain: the token
  // never goes to anyone else.
  worker.set_state(WorkerState::Token);
  TlsConnection& stream = connection.value();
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

Result<TlsConnection> recreate_stream(
    std::string_view address, std::string_view token_line, const ConnectionSettings& settings,
    WorkerHandle& worker, BackoffEnvironment environment, BackoffSettings backoff_settings,
    const std::function<void(const ConnectionError&)>& on_failure) {
  ExponentialBackoff backoff(std::move(environment), backoff_settings);
  ZELK_LOG(Level::Info, kTargetOutput, "BackOff configured");
  return retry_with_backoff(backoff, [&] {
    auto attempt = connect_once(address, token_line, settings, worker);
    if (!attempt.ok() && on_failure) on_failure(attempt.error());
    return attempt;
  });
}

}  // namespace zelk::output
