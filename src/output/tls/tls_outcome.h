// What one TLS library call (SSL_connect, SSL_read, SSL_write) came to.
//
// Every call on a connection goes through classify_tls_call, so that reads,
// writes and the handshake read the library's error state the same way.
#pragma once

#include <openssl/ssl.h>

#include "output/net/outcome.h"

namespace zelk::output {

// Call right after the TLS call with its return value and the errno it left.
// Reads the thread's TLS error queue and leaves it empty. Done carries the
// return value. WouldBlock: nothing could move now, because the
// (non-blocking) socket would block, or a signal interrupted the call
// (saved_errno EINTR: simply call again); otherwise the caller waits for the
// socket, outside the library, and calls again.
Outcome<std::size_t> classify_tls_call(const SSL* ssl, int ret, int saved_errno);

}  // namespace zelk::output
