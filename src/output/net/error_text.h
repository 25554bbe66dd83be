// Texts of system and TLS library failures, as they appear in log lines.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace zelk::output {

// "Connection refused (os error 111)".
std::string os_error_text(int error_number);

// The TLS library's description of the oldest queued error, followed by the
// certificate verification result in parentheses when that is what failed.
// Empties the thread's error queue.
std::string tls_error_text(const SSL* ssl);

// Discards errors left by earlier calls, so that the next failure reads its own.
void clear_tls_errors() noexcept;

}  // namespace zelk::output
