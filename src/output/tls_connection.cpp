#include "output/tls_connection.h"

#include <openssl/err.h>

#include <cerrno>
#include <climits>

#include "output/error_text.h"

namespace zelk::output {
namespace {

// A blocking socket reports "would block" only when its send or receive
// time-out has passed.
std::string timed_out_text() {
  return os_error_text(ETIMEDOUT);
}

// Text for a failed TLS call whose result was `ret` and errno `saved_errno`.
std::string failure_text(SSL* ssl, int ret, int saved_errno) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      clear_tls_errors();
      return timed_out_text();
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return timed_out_text();
        if (saved_errno != 0) return os_error_text(saved_errno);
        return "unexpected end of file";
      }
      return tls_error_text(ssl);
    default:
      return tls_error_text(ssl);
  }
}

bool is_end_of_stream(SSL* ssl, int ret, int saved_errno) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_ZERO_RETURN:
      return true;  // orderly close notification
    case SSL_ERROR_SSL:
      // OpenSSL 3 reports a TCP close without close notification this way.
      return ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    case SSL_ERROR_SYSCALL:
      return saved_errno == 0 && ERR_peek_error() == 0;
    default:
      return false;
  }
}

}  // namespace

Result<TlsConnection> TlsConnection::handshake(UniqueFd socket, SslPtr ssl) {
  clear_tls_errors();
  if (SSL_set_fd(ssl.get(), socket.get()) != 1) {
    return ConnectionError::transient(tls_error_text(ssl.get()));
  }
  errno = 0;
  int ret = SSL_connect(ssl.get());
  int saved_errno = errno;
  if (ret != 1) return ConnectionError::transient(failure_text(ssl.get(), ret, saved_errno));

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
  WriteOutcome outcome;
  while (outcome.written < bytes.size()) {
    std::size_t chunk = std::min<std::size_t>(bytes.size() - outcome.written, INT_MAX);
    clear_tls_errors();
    errno = 0;
    int ret = SSL_write(ssl_.get(), bytes.data() + outcome.written, static_cast<int>(chunk));
    int saved_errno = errno;
    if (ret <= 0) {
      outcome.error = failure_text(ssl_.get(), ret, saved_errno);
      break;
    }
    outcome.written += static_cast<std::size_t>(ret);
  }
  return outcome;
}

ReadOutcome TlsConnection::read_once(char* buffer, std::size_t capacity) {
  ReadOutcome outcome;
  clear_tls_errors();
  errno = 0;
  int ret =
      SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
  int saved_errno = errno;
  if (ret > 0) {
    outcome.status = ReadOutcome::Status::Data;
    outcome.bytes = static_cast<std::size_t>(ret);
  } else if (is_end_of_stream(ssl_.get(), ret, saved_errno)) {
    clear_tls_errors();
    outcome.status = ReadOutcome::Status::EndOfStream;
  } else {
    outcome.status = ReadOutcome::Status::Failed;
    outcome.error = failure_text(ssl_.get(), ret, saved_errno);
  }
  return outcome;
}

}  // namespace zelk::output
