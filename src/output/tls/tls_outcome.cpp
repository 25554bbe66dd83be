#include "output/tls/tls_outcome.h"

#include <openssl/err.h>

#include <cerrno>

#include "output/net/error_text.h"

namespace zelk::output {
namespace {

using Kind = TlsOutcome::Kind;

TlsOutcome retry(int saved_errno) {
  clear_tls_errors();
  return {Kind::Retry, {}, saved_errno == EINTR};
}

}  // namespace

std::string timed_out_text() {
  return os_error_text(ETIMEDOUT);
}

TlsOutcome classify_tls_call(const SSL* ssl, int ret, int saved_errno) {
  if (ret > 0) return {Kind::Done, {}, false};
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_ZERO_RETURN:
      clear_tls_errors();
      return {Kind::EndOfStream, "close notification received", false};
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // The socket layer reports a signal as "try again" too.
      return retry(saved_errno);
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == EINTR) {
          return retry(saved_errno);
        }
        if (saved_errno != 0) return {Kind::Failed, os_error_text(saved_errno), false};
        return {Kind::EndOfStream, "unexpected end of file", false};
      }
      return {Kind::Failed, tls_error_text(ssl), false};
    case SSL_ERROR_SSL:
      // OpenSSL 3 reports a TCP close without close notification this way.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return {Kind::EndOfStream, tls_error_text(ssl), false};
      }
      return {Kind::Failed, tls_error_text(ssl), false};
    default:
      return {Kind::Failed, tls_error_text(ssl), false};
  }
}

}  // namespace zelk::output
