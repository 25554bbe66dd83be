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
std::string write_outcome_text(const Outcome<std::size_t>& outcome) {
  if (!outcome) return "Err(" + outcome.error().text + ")";
  return "Ok(" + std::to_string(*outcome) + ")";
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
Outcome<TlsConnection> send_token(TlsConnection stream, std::string_view token_line) {
  ZELK_LOG(Level::Info, kTargetOutput, "Prepare write token");
  Outcome<std::size_t> written = stream.write_all(token_line);
  if (written.status() == Status::Stopped) return Failure::stopped();
  ZELK_LOG(Level::Trace, kTargetOutput,
           "Write token payload to server. Write bytes: ", write_outcome_text(written));
  if (!written) return std::move(written).error();

  char answer[10] = {};
  Outcome<std::size_t> read = stream.read_once(answer, sizeof answer);
  if (read.status() == Status::Closed) {
    ZELK_LOG(Level::Warn, kTargetOutput, kTokenRefusedText);
    return Failure::refused(std::string(kTokenRefusedText));
  }
  if (!read) return std::move(read).error();  // Failed, or Stopped
  ZELK_LOG(Level::Info, kTargetOutput, "Token Valid");
  return stream;
}

}  // namespace

Outcome<TlsConnection> connect_once(std::string_view address, std::string_view token_line,
                                    const ConnectionSettings& settings, WorkerHandle& worker) {
  ZELK_LOG(Level::Trace, kTargetOutput, "Try to connect to remote server.");
  if (!token_can_be_sent(token_line)) {
    return Failure::refused(std::string(kInvalidTokenText));
  }

  worker.enter_state(WorkerState::Connecting);
  auto context = shared_client_context();
  if (!context.has_value()) return std::move(context).error();
  ZELK_LOG(Level::Trace, kTargetOutput, "TLSConnector is builded");

  worker.enter_state(WorkerState::Resolving);
  auto addresses = worker.outside([&] { return resolve_collector_address(address); });
  if (!addresses) return std::move(addresses).error();
  worker.enter_state(WorkerState::Connecting);
  auto socket = connect_tcp(*addresses, settings.connect_timeout, worker);
  if (!socket.has_value()) return std::move(socket).error();
  ZELK_LOG(Level::Info, kTargetOutput, "TCPStream is connect");

  worker.enter_state(WorkerState::Handshake);
  Outcome<TlsConnection> connection = [&]() -> Outcome<TlsConnection> {
    auto ssl = make_client_ssl(*context.value(), settings.domain);
    if (!ssl.has_value()) return std::move(ssl).error();
    return TlsConnection::handshake(std::move(socket).value(), std::move(ssl).value(), worker,
                                    settings.io_timeout);
  }();
  if (connection.status() == Status::Stopped) return connection;
  ZELK_LOG(Level::Trace, kTargetOutput, "Return TLS STREAM");
  context.value().reset();  // the connection holds what it still needs
  if (!connection.has_value()) return connection;

  // Only reached with a peer verified for the collector domain: the token
  // never goes to anyone else.
  worker.enter_state(WorkerState::Token);
  return send_token(std::move(connection).value(), token_line);
}

Outcome<TlsConnection> connect_with_backoff(std::string_view address, std::string_view token_line,
                                            const ConnectionSettings& settings,
                                            WorkerHandle& worker, BackoffEnvironment environment,
                                            BackoffSettings backoff_settings,
                                            const std::function<void(const Failure&)>& on_failure) {
  ExponentialBackoff backoff(std::move(environment), backoff_settings);
  ZELK_LOG(Level::Info, kTargetOutput, "BackOff configured");
  return retry_with_backoff(backoff, [&] {
    auto attempt = connect_once(address, token_line, settings, worker);
    if (!attempt && attempt.status() != Status::Stopped && on_failure) on_failure(attempt.error());
    return attempt;
  });
}

}  // namespace zelk::output
