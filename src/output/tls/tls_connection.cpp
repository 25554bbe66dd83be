#include "output/tls/tls_connection.h"

#include <poll.h>

#include <cerrno>
#include <climits>

#include "output/net/error_text.h"
#include "output/tls/tls_outcome.h"

namespace zelk::output {
namespace {

// Makes one TLS call once, past any signal that interrupted it.
template <class Call>
Outcome<std::size_t> call_once(SSL* ssl, Call call) {
  for (;;) {
    clear_tls_errors();
    errno = 0;
    const int ret = call();
    const int saved_errno = errno;
    Outcome<std::size_t> outcome = classify_tls_call(ssl, ret, saved_errno);
    if (outcome.status() != Status::WouldBlock || saved_errno != EINTR) return outcome;
  }
}

// Makes one TLS call until it is done or fails, waiting for the socket
// (outside the library) whenever it would block, at most until `deadline`.
// With `wait_first` set (POLLIN), it waits before the first call too: for an
// answer not sent yet, that spares a call that would only find nothing.
// Never WouldBlock; Stopped when a wait was.
template <class Call>
Outcome<std::size_t> call_until_done(SSL* ssl, int fd, WorkerHandle& worker,
                                     WorkerLife::Clock::time_point deadline, Call call,
                                     short wait_first = 0) {
  short events = wait_first;
  for (;;) {
    if (events == 0) {
      Outcome<std::size_t> outcome = call_once(ssl, call);
      if (outcome.status() != Status::WouldBlock) return outcome;
      events = SSL_want_write(ssl) ? POLLOUT : POLLIN;
    }
    Outcome<void> waited = worker.wait_socket(fd, events, deadline);
    if (!waited) return std::move(waited).error();  // a time-out, a failed poll, or a stop
    events = 0;
  }
}

// Puts a buffer between the TLS layer and the socket on the sending side, so
// that the records of one line (one per 16 KB) go out in one system call,
// not one each. Done after the handshake, which flushes its own messages.
bool gather_writes(SSL* ssl) {
  BIO* socket_bio = SSL_get_wbio(ssl);
  BIO* buffer = BIO_new(BIO_f_buffer());
  if (buffer == nullptr) return false;
  if (BIO_set_write_buffer_size(buffer, TlsConnection::kGatherBytes) != 1 ||
      BIO_up_ref(socket_bio) != 1) {
    BIO_free(buffer);
    return false;
  }
  // The SSL now owns the buffer, and the buffer the reference to the socket's BIO.
  SSL_set0_wbio(ssl, BIO_push(buffer, socket_bio));
  return true;
}

}  // namespace

Outcome<TlsConnection> TlsConnection::handshake(UniqueFd socket, SslPtr ssl, WorkerHandle& worker,
                                                std::chrono::milliseconds io_timeout) {
  clear_tls_errors();
  if (SSL_set_fd(ssl.get(), socket.get()) != 1) {
    return Failure::failed(tls_error_text(ssl.get()));
  }
  // One read takes whatever has arrived, not a record's header and then its
  // body: an answer costs one read instead of two. Bytes read ahead stay in
  // the library, where SSL_has_pending() sees them: the look for stale bytes
  // before each document and the wait for its answer both ask it first.
  SSL_set_read_ahead(ssl.get(), 1);
  Outcome<std::size_t> outcome =
      call_until_done(ssl.get(), socket.get(), worker, WorkerLife::Clock::now() + io_timeout,
                      [&] { return SSL_connect(ssl.get()); });
  // A stop, or a failure worth another attempt (a close included).
  if (!outcome) return std::move(outcome).error();

  // Verification failures abort the handshake already; this guards against
  // ever trusting a peer that presented no certificate at all.
  if (SSL_get_verify_result(ssl.get()) != X509_V_OK ||
      SSL_get0_peer_certificate(ssl.get()) == nullptr) {
    return Failure::failed("peer certificate was not verified");
  }
  clear_tls_errors();
  if (!gather_writes(ssl.get())) return Failure::failed(tls_error_text(nullptr));
  return TlsConnection(std::move(socket), std::move(ssl), worker, io_timeout);
}

TlsConnection& TlsConnection::operator=(TlsConnection&& other) noexcept {
  if (this != &other) {
    ssl_.reset();  // the TLS state refers to the socket: free it first
    socket_ = std::move(other.socket_);
    ssl_ = std::move(other.ssl_);
    worker_ = other.worker_;
    io_timeout_ = other.io_timeout_;
  }
  return *this;
}

Outcome<std::size_t> TlsConnection::write_all(std::string_view bytes) {
  const auto deadline = WorkerLife::Clock::now() + io_timeout_;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const char* from = bytes.data() + written;
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - written, INT_MAX));
    Outcome<std::size_t> outcome =
        call_until_done(ssl_.get(), socket_.get(), *worker_, deadline,
                        [&] { return SSL_write(ssl_.get(), from, chunk); });
    if (!outcome) return outcome;
    written += *outcome;
  }
  Outcome<void> flushed = flush_gathered(deadline);
  if (!flushed) return std::move(flushed).error();
  return written;
}

Outcome<void> TlsConnection::flush_gathered(WorkerLife::Clock::time_point deadline) {
  BIO* gathered = SSL_get_wbio(ssl_.get());
  for (;;) {
    clear_tls_errors();
    errno = 0;
    if (BIO_flush(gathered) > 0) return done();
    const int saved_errno = errno;
    if (!BIO_should_retry(gathered)) {
      return Failure::failed(os_error_text(saved_errno != 0 ? saved_errno : EIO));
    }
    if (saved_errno == EINTR) continue;
    Outcome<void> waited = worker_->wait_socket(socket_.get(), POLLOUT, deadline);
    if (!waited) return waited;  // a time-out, a failed poll, or a stop
  }
}

Outcome<std::size_t> TlsConnection::read_once(char* buffer, std::size_t capacity) {
  int size = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX));
  // Called right after a write: unless the library holds bytes already, the
  // answer has yet to come.
  const short wait_first = SSL_has_pending(ssl_.get()) == 0 ? POLLIN : 0;
  return call_until_done(
      ssl_.get(), socket_.get(), *worker_, WorkerLife::Clock::now() + io_timeout_,
      [&] { return SSL_read(ssl_.get(), buffer, size); }, wait_first);
}

Outcome<std::size_t> TlsConnection::discard_waiting_bytes() {
  // The usual case, nothing waiting, costs one poll.
  pollfd readable{socket_.get(), POLLIN, 0};
  if (SSL_has_pending(ssl_.get()) == 0 && ::poll(&readable, 1, 0) == 0) return std::size_t{0};
  char sink[4096];
  std::size_t discarded = 0;
  while (discarded < kMaxDiscardBytes) {
    Outcome<std::size_t> outcome =
        call_once(ssl_.get(), [&] { return SSL_read(ssl_.get(), sink, sizeof sink); });
    if (outcome) {
      discarded += *outcome;
      continue;
    }
    if (outcome.status() == Status::WouldBlock) break;  // nothing more has arrived
    return outcome;
  }
  return discarded;
}

}  // namespace zelk::output
