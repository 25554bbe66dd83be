#include "output/tls/trust_locations.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "logging/log.h"
#include "output/net/error_text.h"

namespace zelk::output {
namespace {

using logging::Level;

// The order is the lookup order: each distribution's usual place first, then
// the shared fallbacks. Debian/Ubuntu, Fedora/RHEL, openSUSE, OpenELEC,
// CentOS/RHEL 7 and later, Alpine/macOS-style.
constexpr std::array<const char*, 6> kSystemBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr std::array<const char*, 2> kSystemCertDirectories = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

bool is_regular_file(const char* path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// OpenSSL finds certificates in a directory only through links named by the
// subject hash: 8 hex digits, a dot, a counter (an 'r' before it for CRLs).
bool is_hash_link_name(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (const char c : name.substr(0, 8)) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  std::string_view counter = name.substr(9);
  if (counter.front() == 'r') counter.remove_prefix(1);
  if (counter.empty()) return false;
  for (const char c : counter) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool holds_hash_links(const char* directory) {
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (is_hash_link_name(it->path().filename().native())) return true;
  }
  return false;
}

bool environment_names_locations() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): OpenSSL reads the same variables the same way
  return std::getenv(X509_get_default_cert_file_env()) != nullptr ||
         std::getenv(X509_get_default_cert_dir_env()) != nullptr;  // NOLINT(concurrency-mt-unsafe)
}

// Why a file that is there gave no certificate: it could not be opened
// (the error), or it holds none.
std::string why_unread(const char* file) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error_text(errno);
  ::close(fd);
  return "it holds no certificate";
}

// OpenSSL's default paths: SSL_CERT_FILE or the built-in file, then the
// directory. Loading the file reports success even when it could not be
// opened, so the store says whether it took anything from it.
std::optional<TrustLocation> load_default_paths(SSL_CTX* context, TrustLocation location) {
  if (SSL_CTX_set_default_verify_paths(context) != 1) return std::nullopt;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): OpenSSL reads the same variable the same way
  const char* named = std::getenv(X509_get_default_cert_file_env());
  const char* file = named != nullptr ? named : X509_get_default_cert_file();
  const X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (is_regular_file(file) && sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) <= 0) {
    location.unread_file = file;
    location.unread_reason = why_unread(file);
  }
  return location;
}

std::optional<TrustLocation> choose(SSL_CTX* context) {
  if (environment_names_locations()) {
    return load_default_paths(context, TrustLocation{.source = TrustSource::Environment});
  }
  const char* builtin_file = X509_get_default_cert_file();
  const char* builtin_directory = X509_get_default_cert_dir();
  if (is_regular_file(builtin_file) || holds_hash_links(builtin_directory)) {
    return load_default_paths(
        context,
        TrustLocation{.source = TrustSource::BuiltIn,
                      .path = is_regular_file(builtin_file) ? builtin_file : builtin_directory});
  }
  for (const char* file : kSystemBundleFiles) {
    if (!is_regular_file(file)) continue;
    if (SSL_CTX_load_verify_file(context, file) == 1) {
      return TrustLocation{.source = TrustSource::SystemFile, .path = file};
    }
    // Unreadable or not PEM: the next place may still serve.
    clear_tls_errors();
  }
  for (const char* directory : kSystemCertDirectories) {
    if (holds_hash_links(directory) && SSL_CTX_load_verify_dir(context, directory) == 1) {
      return TrustLocation{.source = TrustSource::SystemDirectory, .path = directory};
    }
    clear_tls_errors();
  }
  return TrustLocation{.source = TrustSource::Nothing};
}

// Only a place found beyond OpenSSL's own is logged: connections that use
// the usual trust store keep the log lines they always had.
void log_location(const TrustLocation& location) {
  switch (location.source) {
    case TrustSource::Environment:
    case TrustSource::BuiltIn:
      break;
    case TrustSource::SystemFile:
    case TrustSource::SystemDirectory:
      ZELK_LOG(Level::Debug, logging::kTargetOutput, "Trusted certificates: ", location.path);
      break;
    case TrustSource::Nothing:
      ZELK_LOG(Level::Debug, logging::kTargetOutput,
               "Trusted certificates: none found; set SSL_CERT_FILE or SSL_CERT_DIR");
      break;
  }
}

}  // namespace

std::optional<TrustLocation> load_trust_locations(SSL_CTX* context) {
  auto location = choose(context);
  if (location) log_location(*location);
  return location;
}

}  // namespace zelk::output
