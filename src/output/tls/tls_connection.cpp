#include "output/tls/tls_connection.h"

#include <poll.h>

#include <cerrno>
#include <climits>

#include "output/net/error_text.h"
#include "output/tls/tls_outcome.h"

namespace zelk::output {
namespace {

using Kind = TlsOutcome::Kind;

// Makes one TLS call once, past any signal that interrupted it.
template <class Call>
TlsOutcome call_once(SSL* ssl, Call call, int& ret) {
  for (;;) {
    clear_tls_errors();
    errno = 0;
    ret = call();
    TlsOutcome outcome = classify_tls_call(ssl, ret, errno);
    if (outcome.kind != Kind::Retry || !outcome.interrupted) return outcome;
  }
}

// Makes one TLS call until it is done or fails, waiting for the socket
// (outside the library) whenever it would block, at most until `deadline`.
// With `wait_first` set (POLLIN), it waits before the first call too: for an
// answer not sent yet, that spares a call that would only find nothing.
template <class Call>
TlsOutcome call_until_done(SSL* ssl, int fd, WorkerHandle& worker,
                           WorkerLife::Clock::time_point deadline, Call call, int& ret,
                           short wait_first = 0) {
  short events = wait_first;
  for (;;) {
    if (events == 0) {
      TlsOutcome outcome = call_once(ssl, call, ret);
      if (outcome.kind != Kind::Retry) return outcome;
      events = SSL_want_write(ssl) ? POLLOUT : POLLIN;
    }
    const SocketWait waited = worker.wait_socket(fd, events, deadline);
    events = 0;
    switch (waited) {
      case SocketWait::Ready:
        continue;
      case SocketWait::TimedOut:
        return {Kind::Failed, timed_out_text(), false};
      case SocketWait::Failed:
        return {Kind::Failed, os_error_text(errno != 0 ? errno : EINTR), false};
    }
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

Result<TlsConnection> TlsConnection::handshake(UniqueFd socket, SslPtr ssl, WorkerHandle& worker,
                                               std::chrono::milliseconds io_timeout) {
  clear_tls_errors();
  if (SSL_set_fd(ssl.get(), socket.get()) != 1) {
    return ConnectionError::transient(tls_error_text(ssl.get()));
  }
  // One read takes whatever has arrived, not a record's header and then its
  // body: an answer costs one read instead of two. Bytes read ahead stay in
  // the library, where SSL_has_pending() sees them: the look for stale bytes
  // before each document and the wait for its answer both ask it first.
  SSL_set_read_ahead(ssl.get(), 1);
  int ret = 0;
  TlsOutcome outcome = call_until_done(
      ssl.get(), socket.get(), worker, WorkerLife::Clock::now() + io_timeout,
      [&] { return SSL_connect(ssl.get()); }, ret);
  if (outcome.kind != Kind::Done) return ConnectionError::transient(outcome.text);

  // Verification failures abort the handshake already; this guards against
  // ever trusting a peer that presented no certificate at all.
  if (SSL_get_verify_result(ssl.get()) != X509_V_OK ||
      SSL_get0_peer_certificate(ssl.get()) == nullptr) {
    return ConnectionError::transient("peer certificate was not verified");
  }
  clear_tls_errors();
  if (!gather_writes(ssl.get())) return ConnectionError::transient(tls_error_text(nullptr));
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

WriteOutcome TlsConnection::write_all(std::string_view bytes) {
  WriteOutcome result;
  const auto deadline = WorkerLife::Clock::now() + io_timeout_;
  while (result.written < bytes.size()) {
    const char* from = bytes.data() + result.written;
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - result.written, INT_MAX));
    int ret = 0;
    TlsOutcome outcome = call_until_done(
        ssl_.get(), socket_.get(), *worker_, deadline,
        [&] { return SSL_write(ssl_.get(), from, chunk); }, ret);
    if (outcome.kind != Kind::Done) {
      result.error = outcome.text;
      break;
    }
    result.written += static_cast<std::size_t>(ret);
  }
  if (!result.error) result.error = flush_gathered(deadline);
  return result;
}

std::optional<std::string> TlsConnection::flush_gathered(WorkerLife::Clock::time_point deadline) {
  BIO* gathered = SSL_get_wbio(ssl_.get());
  for (;;) {
    clear_tls_errors();
    errno = 0;
    if (BIO_flush(gathered) > 0) return std::nullopt;
    const int saved_errno = errno;
    if (!BIO_should_retry(gathered)) return os_error_text(saved_errno != 0 ? saved_errno : EIO);
    if (saved_errno == EINTR) continue;
    switch (worker_->wait_socket(socket_.get(), POLLOUT, deadline)) {
      case SocketWait::Ready:
        continue;
      case SocketWait::TimedOut:
        return timed_out_text();
      case SocketWait::Failed:
        return os_error_text(errno != 0 ? errno : EINTR);
    }
  }
}

ReadOutcome TlsConnection::read_once(char* buffer, std::size_t capacity) {
  ReadOutcome result;
  int size = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX));
  int ret = 0;
  // Called right after a write: unless the library holds bytes already, the
  // answer has yet to come.
  const short wait_first = SSL_has_pending(ssl_.get()) == 0 ? POLLIN : 0;
  TlsOutcome outcome = call_until_done(
      ssl_.get(), socket_.get(), *worker_, WorkerLife::Clock::now() + io_timeout_,
      [&] { return SSL_read(ssl_.get(), buffer, size); }, ret, wait_first);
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
      result.error = outcome.text;
      break;
  }
  return result;
}

DiscardOutcome TlsConnection::discard_waiting_bytes() {
  DiscardOutcome result;
  // The usual case, nothing waiting, costs one poll.
  pollfd readable{socket_.get(), POLLIN, 0};
  if (SSL_has_pending(ssl_.get()) == 0 && ::poll(&readable, 1, 0) == 0) {
    result.status = DiscardOutcome::Status::Clear;
    return result;
  }
  char sink[4096];
  while (result.discarded < kMaxDiscardBytes) {
    int ret = 0;
    TlsOutcome outcome = call_once(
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
