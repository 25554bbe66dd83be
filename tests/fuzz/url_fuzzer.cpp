// Feeds arbitrary bytes to the URL parser. Beyond crashes and sanitizer
// reports, it checks properties every parsed URL must have: a special URL
// has a non-empty host and a path starting with "/", and taking apart a URL
// rebuilt from the parts gives the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/host.h"
#include "url/url.h"

namespace {

void check(bool property) {
  if (!property) std::abort();
}

void check_http_round_trip(std::string_view input) {
  zelk::url::UrlParts parts;
  if (!zelk::url::decompose(std::string("http://").append(input), parts)) return;
  check(parts.has_host && !parts.host.empty());
  check(!parts.path.empty() && parts.path.front() == '/');

  std::string rebuilt = "http://" + parts.host;
  if (parts.port != 0) rebuilt += ":" + std::to_string(parts.port);
  rebuilt += parts.path;
  zelk::url::UrlParts again;
  check(zelk::url::decompose(rebuilt, again));
  check(again.has_host && again.host == parts.host && again.port == parts.port &&
        again.path == parts.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  zelk::url::UrlParts parts;
  if (zelk::url::decompose(input, parts)) {
    check(parts.has_host || parts.host.empty());
  }
  check_http_round_trip(input);

  std::string host;
  zelk::url::parse_host(input, true, host);
  zelk::url::parse_host(input, false, host);
  return 0;
}
