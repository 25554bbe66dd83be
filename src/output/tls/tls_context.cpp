#include "output/tls/tls_context.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "logging/log.h"
#include "output/net/error_text.h"
#include "output/tls/trust_locations.h"

namespace zelk::output {
namespace {

// Sets the address check when the name is an IPv4 or IPv6 literal.
// Returns nullopt for a host name, else whether the check was set.
std::optional<bool> set_ip_check(X509_VERIFY_PARAM* param, const std::string& name) {
  unsigned char octets[16];
  if (inet_pton(AF_INET, name.c_str(), octets) == 1) {
    return X509_VERIFY_PARAM_set1_ip(param, octets, 4) == 1;
  }
  if (inet_pton(AF_INET6, name.c_str(), octets) == 1) {
    return X509_VERIFY_PARAM_set1_ip(param, octets, 16) == 1;
  }
  return std::nullopt;
}

// The trust settings a context was built from.
struct TrustSettings {
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;

  static TrustSettings current() {
    auto read = [](const char* name) -> std::optional<std::string> {
      // The same read OpenSSL makes of these when it loads the trust store.
      const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
    return {read("SSL_CERT_FILE"), read("SSL_CERT_DIR")};
  }
  bool operator==(const TrustSettings&) const = default;
};

struct SharedContext {
  std::mutex mutex;
  SslCtxPtr context;
  TrustSettings built_from;
  // Built when no trusted certificate was found anywhere, or when the file
  // that holds them could not be read (no descriptor left, say): every
  // handshake would fail, so the next attempt looks again (the store may
  // have been installed, or the descriptors come back, since) instead of
  // reusing it.
  bool trusts_nothing = false;
  // The warnings below were given since a trust store was last loaded.
  bool no_trust_reported = false;
  bool unread_reported = false;
};

// Said once per stretch without any trust store, at the default level: the
// handshake's own error ("unable to get local issuer certificate") reads
// the same as for a store that lacks the collector's CA.
void report_no_trust_store(SharedContext& shared) {
  if (shared.no_trust_reported) return;
  shared.no_trust_reported = true;
  ZELK_LOG(logging::Level::Warn, logging::kTargetOutput,
           "No trusted CA certificates found on this system, so the collector's certificate "
           "cannot be verified: install the system's CA certificates (ca-certificates), or set "
           "SSL_CERT_FILE or SSL_CERT_DIR");
}

// Said once per stretch in which the file cannot be read.
void report_unread_file(SharedContext& shared, const TrustLocation& location) {
  if (shared.unread_reported) return;
  shared.unread_reported = true;
  ZELK_LOG(logging::Level::Warn, logging::kTargetOutput,
           "No trusted CA certificate could be loaded from ", location.unread_file, ": ",
           location.unread_reason, "; each connection attempt reads it again");
}

SslCtxPtr another_reference(SSL_CTX* context) {
  SSL_CTX_up_ref(context);
  return SslCtxPtr(context);
}

}  // namespace

void init_tls_library() noexcept {
  static const bool done = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    return true;
  }();
  (void)done;
}

namespace {

Outcome<SslCtxPtr> build_client_context(TrustLocation& trust) {
  init_tls_library();
  clear_tls_errors();
  SslCtxPtr context(SSL_CTX_new(TLS_method()));
  if (!context) return Failure::failed(tls_error_text(nullptr));

  SSL_CTX_set_options(context.get(), kContextOptions);
  SSL_CTX_set_mode(context.get(), kContextModes);
  const auto location = load_trust_locations(context.get());
  if (!location || SSL_CTX_set_cipher_list(context.get(), kCipherList) != 1) {
    return Failure::failed(tls_error_text(nullptr));
  }
  trust = std::move(*location);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

}  // namespace

Outcome<SslCtxPtr> make_client_context() {
  TrustLocation trust{.source = TrustSource::Nothing};
  return build_client_context(trust);
}

Outcome<SslCtxPtr> shared_client_context() {
  // Never destroyed: workers may still hold it while the process exits.
  static SharedContext* const shared = new SharedContext;
  std::lock_guard<std::mutex> guard(shared->mutex);
  TrustSettings settings = TrustSettings::current();
  if (shared->context && shared->built_from == settings && !shared->trusts_nothing) {
    return another_reference(shared->context.get());
  }
  TrustLocation trust{.source = TrustSource::Nothing};
  auto built = build_client_context(trust);
  if (!built.has_value()) return built;
  shared->context = std::move(built).value();
  shared->built_from = std::move(settings);
  const bool found_nothing = trust.source == TrustSource::Nothing;
  const bool file_unread = !trust.unread_file.empty();
  shared->trusts_nothing = found_nothing || file_unread;
  if (found_nothing) report_no_trust_store(*shared);
  if (file_unread) report_unread_file(*shared, trust);
  if (!shared->trusts_nothing) {
    shared->no_trust_reported = false;
    shared->unread_reported = false;
  }
  return another_reference(shared->context.get());
}

Outcome<SslPtr> make_client_ssl(SSL_CTX& context, std::string_view server_name) {
  // An empty name would switch the host check off rather than fail it.
  if (server_name.empty()) {
    return Failure::failed("collector domain is empty: no certificate can match it");
  }
  clear_tls_errors();
  SslPtr ssl(SSL_new(&context));
  if (!ssl) return Failure::failed(tls_error_text(nullptr));

  const std::string name(server_name);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok;
  if (auto ip_set = set_ip_check(param, name)) {
    // Server name indication carries host names only, never an address.
    ok = *ip_set;
  } else {
    ok = SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
  }
  if (!ok) return Failure::failed(tls_error_text(nullptr));
  return ssl;
}

}  // namespace zelk::output
