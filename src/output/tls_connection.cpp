#include "output/tls_connection.h"

#include <poll.h>

#include <cerrno>
#include <climits>

#include "output/error_text.h"
#include "output/socket_mode.h"
#include "output/tls_outcome.h"

namespace zelk::output {
namespace {

using Kind = TlsOutcome::Kind;

// Runs one TLS call until it gets past a signal that interrupted it.
template <class Call>
TlsOutcome run_tls_call(SSL* ssl, Call call, int& ret) {
  for (;;) {
    clear_tls_errors();
    errno = 0;
    ret = call();
    TlsOutcome outcome = classify_tls_call(ssl, ret, errno);
    if (outcome.kind != Kind::Retry || !outcome.interrupted) return outcome;
  }
}

// On a blocking socket, "try again" means the time-out passed.
std::string failure_text(const TlsOutcome& outcome) {
  return outcome.kind == Kind::Retry ? timed_out_text() : outcome.text;
}

// Puts the socket in non-blocking mode for as long as it lives.
class NonBlockingScope {
 public:
  explicit NonBlockingScope(int fd) : fd_(fd), ok_(set_nonblocking(fd, true)) {}
  ~NonBlockingScope() {
    if (ok_) set_nonblocking(fd_, false);
  }
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  int fd_;
  bool ok_;
};

}  // namespace

Result<TlsConnection> TlsConnection::handshake(UniqueFd socket, SslPtr ssl) {
  clear_tls_errors();
  if (SSL_set_fd(ssl.get(), socket.get()) != 1) {
    return ConnectionError::transient(tls_error_text(ssl.get()));
  }
  int ret = 0;
  TlsOutcome outcome = run_tls_call(
      ssl.get(), [&] { return SSL_connect(ssl.get()); }, ret);
  if (outcome.kind != Kind::Done) return ConnectionError::transient(failure_text(outcome));

  // Verification failures abort the handshake already; this guards against
  // ever trusting a peer that presented no certificate at all.
  if (SSL_get_verify_result(ssl.get()) != X509_V_OK ||
      SSL_get0_peer_certificate(ssl.get()) == nullptr) {
    return ConnectionError::transient("peer certificate was not verified");
  }
  return TlsConnection(std::move(socket), std::move(ssl));
}

TlsConnection& TlsConnection::operator=(TlsConnection&& other) noexcept {
  if (this != &other) {
    ssl_.reset();  // the TLS state refers to the socket: free it first
    socket_ = std::move(other.socket_);
    ssl_ = std::move(other.ssl_);
  }
  return *this;
}

WriteOutcome TlsConnection::write_all(std::string_view bytes) {
  WriteOutcome result;
  while (result.written < bytes.size()) {
    const char* from = bytes.data() + result.written;
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - result.written, INT_MAX));
    int ret = 0;
    TlsOutcome outcome = run_tls_call(
        ssl_.get(), [&] { return SSL_write(ssl_.get(), from, chunk); }, ret);
    if (outcome.kind != Kind::Done) {
      result.error = failure_text(outcome);
      break;
    }
    result.written += static_cast<std::size_t>(ret);
  }
  return result;
}

ReadOutcome TlsConnection::read_once(char* buffer, std::size_t capacity) {
  ReadOutcome result;
  int size = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX));
  int ret = 0;
  TlsOutcome outcome = run_tls_call(
      ssl_.get(), [&] { return SSL_read(ssl_.get(), buffer, size); }, ret);
  switch (outcome.kind) {
    case Kind::Done:
      result.status = ReadOutcome::Status::Data;
      result.bytes = static_cast<std::size_t>(ret);
      break;
    case Kind::EndOfStream:
      result.status = ReadOutcome::Status::EndOfStream;
      break;
    case Kind::Retry:
    case Kind::Failed:
      result.status = ReadOutcome::Status::Failed;
      result.error = failure_text(outcome);
      break;
  }
  return result;
}

DiscardOutcome TlsConnection::discard_waiting_bytes() {
  DiscardOutcome result;
  // The usual case, nothing waiting, costs one poll: the socket is made
  // non-blocking only when there is something to read.
  pollfd readable{socket_.get(), POLLIN, 0};
  if (SSL_has_pending(ssl_.get()) == 0 && ::poll(&readable, 1, 0) == 0) {
    result.status = DiscardOutcome::Status::Clear;
    return result;
  }
  NonBlockingScope nonblocking(socket_.get());
  if (!nonblocking.ok()) {
    result.error = os_error_text(errno);
    return result;
  }
  char sink[4096];
  while (result.discarded < kMaxDiscardBytes) {
    int ret = 0;
    TlsOutcome outcome = run_tls_call(
        ssl_.get(), [&] { return SSL_read(ssl_.get(), sink, sizeof sink); }, ret);
    switch (outcome.kind) {
      case Kind::Done:
        result.discarded += static_cast<std::size_t>(ret);
        continue;
      case Kind::Retry:  // nothing more has arrived
        result.status = DiscardOutcome::Status::Clear;
        return result;
      case Kind::EndOfStream:
        result.status = DiscardOutcome::Status::EndOfStream;
        return result;
      case Kind::Failed:
        result.error = outcome.text;
        return result;
    }
  }
  result.status = DiscardOutcome::Status::Clear;
  return result;
}

}  // namespace zelk::output
