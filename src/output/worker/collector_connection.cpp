#include "output/worker/collector_connection.h"

#include "logging/log.h"
#include "output/net/socket_address.h"
#include "output/tls/tls_context.h"
#include "output/worker/tcp_connect.h"

namespace zelk::output {
namespace {

using logging::kTargetOutput;
using logging::Level;

// "Ok(12)" or "Err(<reason>)".
std::string write_outcome_text(const IoOutcome& outcome) {
  if (!outcome.ok()) return "Err(" + outcome.error + ")";
  return "Ok(" + std::to_string(outcome.bytes) + ")";
}

// The token travels as one line: a line break or a NUL byte inside it would
// let it end early and put what follows into the stream as if it were a
// document of this process.
bool token_can_be_sent(std::string_view token_line) {
  if (!token_line.ends_with("\r\n")) return false;
  token_line.remove_suffix(2);
  return token_line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Sends the token line and reads its answer: any byte accepts it, the end of
// the stream refuses it.
Result<TlsConnection> send_token(TlsConnection stream, std::string_view token_line) {
  ZELK_LOG(Level::Info, kTargetOutput, "Prepare write token");
  IoOutcome written = stream.write_all(token_line);
  if (written.status == IoStatus::Stopped) return ConnectionError::stopped();
  ZELK_LOG(Level::Trace, kTargetOutput,
           "Write token payload to server. Write bytes: ", write_outcome_text(written));
  if (!written.ok()) return ConnectionError::transient(std::move(written.error));

  char answer[10] = {};
  IoOutcome read = stream.read_once(answer, sizeof answer);
  switch (read.status) {
    case IoStatus::Done:
      break;
    case IoStatus::Closed:
      ZELK_LOG(Level::Warn, kTargetOutput, kTokenRefusedText);
      return ConnectionError::permanent(std::string(kTokenRefusedText));
    case IoStatus::Stopped:
      return ConnectionError::stopped();
    case IoStatus::WouldBlock:  // read_once waits instead
    case IoStatus::Failed:
      return ConnectionError::transient(std::move(read.error));
  }
  ZELK_LOG(Level::Info, kTargetOutput, "Token Valid");
  return stream;
}

}  // namespace

Result<TlsConnection> connect_once(std::string_view address, std::string_view token_line,
                                   const ConnectionSettings& settings, WorkerHandle& worker) {
  ZELK_LOG(Level::Trace, kTargetOutput, "Try to connect to remote server.");
  if (!token_can_be_sent(token_line)) {
    return ConnectionError::permanent(std::string(kInvalidTokenText));
  }

  worker.enter_state(WorkerState::Connecting);
  auto context = shared_client_context();
  if (!context.ok()) return std::move(context).error();
  ZELK_LOG(Level::Trace, kTargetOutput, "TLSConnector is builded");

  worker.enter_state(WorkerState::Resolving);
  auto addresses = worker.outside([&] { return resolve_collector_address(address); });
  if (!addresses) return ConnectionError::stopped();
  if (!addresses->ok()) return std::move(*addresses).error();
  worker.enter_state(WorkerState::Connecting);
  auto socket = connect_tcp(addresses->value(), settings.connect_timeout, worker);
  if (!socket.ok()) return std::move(socket).error();
  ZELK_LOG(Level::Info, kTargetOutput, "TCPStream is connect");

  worker.enter_state(WorkerState::Handshake);
  Result<TlsConnection> connection = [&]() -> Result<TlsConnection> {
    auto ssl = make_client_ssl(*context.value(), settings.domain);
    if (!ssl.ok()) return std::move(ssl).error();
    return TlsConnection::handshake(std::move(socket).value(), std::move(ssl).value(), worker,
                                    settings.io_timeout);
  }();
  if (!connection.ok() && connection.error().kind == ConnectionError::Kind::Stopped) {
    return connection;
  }
  ZELK_LOG(Level::Trace, kTargetOutput, "Return TLS STREAM");
  context.value().reset();  // the connection holds what it still needs
  if (!connection.ok()) return connection;

  // Only reached with a peer verified for the collector domain: the token
  // never goes to anyone else.
  worker.enter_state(WorkerState::Token);
  return send_token(std::move(connection).value(), token_line);
}

Result<TlsConnection> connect_with_backoff(
    std::string_view address, std::string_view token_line, const ConnectionSettings& settings,
    WorkerHandle& worker, BackoffEnvironment environment, BackoffSettings backoff_settings,
    const std::function<void(const ConnectionError&)>& on_failure) {
  ExponentialBackoff backoff(std::move(environment), backoff_settings);
  ZELK_LOG(Level::Info, kTargetOutput, "BackOff configured");
  return retry_with_backoff(backoff, [&] {
    auto attempt = connect_once(address, token_line, settings, worker);
    if (!attempt.ok() && attempt.error().kind != ConnectionError::Kind::Stopped && on_failure) {
      on_failure(attempt.error());
    }
    return attempt;
  });
}

}  // namespace zelk::output
