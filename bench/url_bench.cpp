// Nanoseconds per URL decomposition, with a reused result as the module
// does it. Run: build/url-bench/bench/url_bench [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

namespace {

struct Case {
  const char* label;
  std::string_view url;
};

constexpr Case kCases[] = {
    {"ascii host, port, path, query", "https://api.example.com:8443/v1/items/42?x=1"},
    {"ipv4 host", "http://10.0.0.5:8080/api/items?q=1#frag"},
    {"upper case, default port", "https://Example.COM:443/a/b/"},
    {"ipv6 host", "http://[2001:db8::1]:8080/status"},
    {"dot segments, escapes", "http://example.com/a/./b/../c%20d/e f/g?x"},
    {"idn host (icu)", "https://bücher.example/katalog/42"},
    {"data url", "data:text/plain;base64,SGVsbG8sIFdvcmxkIQ=="},
};

// Keeps the optimizer from dropping the work whose result nobody reads.
volatile std::size_t g_sink;

double ns_per_decomposition(std::string_view url, long iterations) {
  zelk::url::UrlParts parts;
  zelk::url::decompose(url, parts);  // warm-up: capacity, ICU setup
  std::size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) {
    sink += zelk::url::decompose(url, parts) ? parts.path.size() + parts.host.size() : 1;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  g_sink = sink;
  return std::chrono::duration<double, std::nano>(elapsed).count() /
         static_cast<double>(iterations);
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 2'000'000;
  for (const Case& c : kCases) {
    // Best of three runs: the least disturbed by the rest of the machine.
    double best = ns_per_decomposition(c.url, iterations);
    for (int run = 0; run < 2; ++run) {
      const double ns = ns_per_decomposition(c.url, iterations);
      if (ns < best) best = ns;
    }
    std::printf("%-30s %8.1f ns  %.*s\n", c.label, best, static_cast<int>(c.url.size()),
                c.url.data());
  }
  return 0;
}
