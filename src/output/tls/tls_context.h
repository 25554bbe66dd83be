// TLS client settings for the collector connection (OpenSSL 3).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "output/net/outcome.h"

namespace zelk::output {

struct SslCtxDeleter {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// TLS 1.2 cipher preferences. The TLS13-* names are not OpenSSL cipher names
// and match nothing; TLS 1.3 keeps the library's default suites.
inline constexpr const char* kCipherList =
    "TLS13-AES-256-GCM-SHA384:TLS13-CHACHA20-POLY1305-SHA256:TLS13-AES-128-GCM-SHA256:"
    "ECDH+AESGCM:ECDH+CHACHA20:DH+AESGCM:DH+CHACHA20:ECDH+AES256:DH+AES256:ECDH+AES128:"
    "DH+AES:ECDH+HIGH:DH+HIGH:RSA+AESGCM:RSA+AES:RSA+HIGH:!aNULL:!eNULL:!MD5:!3DES";

// Options named one by one: the numeric mask of older library versions
// carries bits that mean something else in OpenSSL 3.
inline constexpr std::uint64_t kContextOptions =
    SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE |
    SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET | SSL_OP_SAFARI_ECDHE_ECDSA_BUG |
    SSL_OP_TLSEXT_PADDING | SSL_OP_LEGACY_SERVER_CONNECT;

inline constexpr long kContextModes = SSL_MODE_ENABLE_PARTIAL_WRITE |
                                      SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY |
                                      SSL_MODE_RELEASE_BUFFERS;

// Initializes the library once per process, with its error strings.
void init_tls_library() noexcept;

// A fresh client context: the options and modes above, the trusted
// certificates of load_trust_locations (trust_locations.h), peer
// verification required.
Outcome<SslCtxPtr> make_client_context();

// The process's client context, built on first use and shared by every later
// connection attempt, so that a reconnection costs a handshake and not a
// trust-store load. Built again only after a build failed, when it found no
// trusted certificate at all or could not read the file that holds them
// (then a WARN says so, once until a store is loaded again), or when
// SSL_CERT_FILE or SSL_CERT_DIR no longer name what it was built from.
Outcome<SslCtxPtr> shared_client_context();

// A connection on the context that sends server_name as SNI and accepts only
// a certificate valid for it (an IP literal is checked as an address).
Outcome<SslPtr> make_client_ssl(SSL_CTX& context, std::string_view server_name);

}  // namespace zelk::output
