// What one TLS library call (SSL_connect, SSL_read, SSL_write) came to.
//
// Every call on a connection goes through classify_tls_call, so that reads,
// writes and the handshake read the library's error state the same way.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace zelk::output {

struct TlsOutcome {
  enum class Kind {
    Done,         // the call did its work
    EndOfStream,  // the peer ended the stream: close notification, or TCP closed without one
    Retry,        // nothing could move now: the socket would block (see interrupted)
    Failed,       // a system or TLS error
  };
  Kind kind = Kind::Failed;
  // Failed and EndOfStream: the description as a log line shows it.
  std::string text;
  // Retry only: a signal interrupted the call, so it can simply be made
  // again. Otherwise the (non-blocking) socket would block: the caller waits
  // for it, outside the library, and calls again.
  bool interrupted = false;
};

// Call right after the TLS call with its return value and the errno it left.
// Reads the thread's TLS error queue and leaves it empty.
TlsOutcome classify_tls_call(const SSL* ssl, int ret, int saved_errno);

// The text of a wait for the socket that passed its deadline.
std::string timed_out_text();

}  // namespace zelk::output
