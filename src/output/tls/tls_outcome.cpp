/*
 * Turns the result of one TLS call into a byte count or a Failure: SSL_get_error picks the case,
 * and for system-call errors the thread's error queue is consulted before the saved errno.
 */
#include "output/tls/tls_outcome.h"

#include <openssl/err.h>

#include <cerrno>

#include "output/net/error_text.h"

namespace zelk::output {
namespace {

Failure would_block() {
  clear_tls_errors();
  return Failure::would_block();
}

}  // namespace

Outcome<std::size_t> classify_tls_call(const SSL* ssl, int ret, int saved_errno) {
  // Zero goes on to the switch with the negatives, so a success carries at least 1.
  if (ret > 0) return static_cast<std::size_t>(ret);
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_ZERO_RETURN:
      clear_tls_errors();
      return Failure::closed("close notification received");
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // The socket layer reports a signal as "try again" too.
      return would_block();
    case SSL_ERROR_SYSCALL:
      // With nothing queued, errno decides: EAGAIN would block, ECONNRESET fails with its system
      // text, 0 means the stream ended. Peeking leaves a queued entry in place.
      if (ERR_peek_error() == 0) {
        if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == EINTR) {
          return would_block();
        }
        if (saved_errno != 0) return Failure::failed(os_error_text(saved_errno));
        return Failure::closed("unexpected end of file");
      }
      return Failure::failed(tls_error_text(ssl));
    case SSL_ERROR_SSL:
      // OpenSSL 3 reports a TCP close without close notification this way.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return Failure::closed(tls_error_text(ssl));
      }
      return Failure::failed(tls_error_text(ssl));
    default:
      return Failure::failed(tls_error_text(ssl));
  }
}

}  // namespace zelk::output
