// Feeds arbitrary bytes to the URL parser. Beyond crashes and sanitizer
// reports, it checks properties every parsed URL must have: a special URL
// has a non-empty host and a path starting with "/", taking apart a URL
// rebuilt from the parts gives the same parts, and wherever the shortcut for
// plain http(s) URLs answers, the general parser gives the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/host.h"
#include "url/plain_http.h"
#include "url/url.h"

namespace {

void check(bool property) {
  if (!property) std::abort();
}

void check_http_round_trip(std::string_view input) {
  zelk::url::UrlParts parts;
  const std::string url = std::string("http://").append(input);  // parts views it
  if (!zelk::url::decompose(url, parts)) return;
  check(parts.has_host && !parts.host.empty());
  check(!parts.path.empty() && parts.path.front() == '/');

  std::string rebuilt = "http://";
  rebuilt += parts.host;
  if (parts.port != 0) rebuilt += ":" + std::to_string(parts.port);
  rebuilt += parts.path;
  zelk::url::UrlParts again;
  check(zelk::url::decompose(rebuilt, again));
  check(again.has_host && again.host == parts.host && again.port == parts.port &&
        again.path == parts.path);
}

bool same_parts(const zelk::url::UrlParts& a, const zelk::url::UrlParts& b) {
  return a.has_host == b.has_host && a.host == b.host && a.port == b.port && a.path == b.path;
}

void check_plain_http_agrees(std::string_view input) {
  zelk::url::UrlParts plain;
  if (!zelk::url::decompose_plain_http(input, plain)) return;
  zelk::url::UrlParts general;
  check(zelk::url::decompose_general(input, general));
  check(same_parts(plain, general));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  zelk::url::UrlParts parts;
  if (zelk::url::decompose(input, parts)) {
    check(parts.has_host || parts.host.empty());
  }
  check_http_round_trip(input);
  // Random bytes seldom start with a scheme: the shortcut sees them behind one too.
  check_plain_http_agrees(input);
  check_plain_http_agrees(std::string("http://").append(input));
  check_plain_http_agrees(std::string("https://").append(input));

  std::string host;
  zelk::url::parse_host(input, true, host);
  zelk::url::parse_host(input, false, host);
  return 0;
}
