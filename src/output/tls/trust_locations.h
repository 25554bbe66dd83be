// Where the collector connection's trusted CA certificates come from.
//
// A wheel carries its own OpenSSL, whose built-in location (OPENSSLDIR) is
// the one of the system it was built on. On another distribution that place
// may be empty while the system keeps its bundle elsewhere, so the known
// system locations are tried after it.
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>

namespace zelk::output {

enum class TrustSource {
  Environment,      // SSL_CERT_FILE and/or SSL_CERT_DIR, as OpenSSL reads them
  BuiltIn,          // OpenSSL's own default file or directory held certificates
  SystemFile,       // a bundle at a known system location
  SystemDirectory,  // a hashed certificate directory at a known system location
  Nothing,          // none of them: every peer will fail verification
};

struct TrustLocation {
  TrustSource source = TrustSource::Nothing;
  std::string path = {};  // the file or directory loaded; empty for Environment and Nothing
  // For Environment and BuiltIn: a certificate file that is there but gave
  // the store nothing (OpenSSL's default paths report success all the same,
  // e.g. when no descriptor was left to open it), and why. Empty when none.
  std::string unread_file = {};
  std::string unread_reason = {};
};

// Loads the verify locations into context, taking the first of:
//   1. SSL_CERT_FILE / SSL_CERT_DIR when either is set;
//   2. OpenSSL's built-in file or directory, when either holds certificates;
//   3. the first of these bundles that loads:
//        /etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt,
//        /etc/ssl/ca-bundle.pem, /etc/pki/tls/cacert.pem,
//        /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/cert.pem;
//   4. the first of the directories /etc/ssl/certs, /etc/pki/tls/certs that
//      holds hashed certificate links.
// Logs at DEBUG the place used in 3 or 4, or that none was found. nullopt when the library failed
// (its error queued); finding nothing is no failure (TrustSource::Nothing), and
// neither is a file that could not be read (unread_file).
std::optional<TrustLocation> load_trust_locations(SSL_CTX* context);

}  // namespace zelk::output
