#include "output/net/error_text.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>

namespace zelk::output {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  std::string text = message;
  text += " (os error ";
  text += std::to_string(error_number);
  text += ')';
  return text;
}

std::string tls_error_text(const SSL* ssl) {
  unsigned long first = ERR_get_error();
  std::string text;
  if (first != 0) {
    char buffer[256];
    ERR_error_string_n(first, buffer, sizeof buffer);
    text = buffer;
  } else {
    text = "TLS error without a description";
  }
  clear_tls_errors();
  if (ssl != nullptr) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      text += " (";
      text += X509_verify_cert_error_string(verify);
      text += ')';
    }
  }
  return text;
}

void clear_tls_errors() noexcept {
  // Called before every TLS call, and the queue is nearly always empty:
  // looking costs a fraction of clearing, which walks every slot of the
  // thread's queue (clearing each time took about 6% of the worker's
  // instructions per document).
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace zelk::output
