// The shortcut for plain http(s) URLs must take apart the URLs agents see
// every day, and give exactly what the general parser gives.
#include <gtest/gtest.h>

#include <string>

#include "url/plain_http.h"
#include "url/url.h"

namespace {

using zelk::url::decompose;
using zelk::url::decompose_general;
using zelk::url::decompose_plain_http;
using zelk::url::UrlParts;

std::string describe(bool accepted, const UrlParts& parts) {
  if (!accepted) return "refused";
  return (parts.has_host ? "host=" + std::string(parts.host) : std::string("no host")) +
         " port=" + std::to_string(parts.port) + " path=" + std::string(parts.path);
}

// Inputs on either side of the shortcut's edges: `plain` says whether it
// answers. Where it does not, the general parser takes over, whatever the
// shortcut left behind in the reused result.
struct EdgeCase {
  const char* url;
  bool plain;
};

constexpr EdgeCase kEdgeCases[] = {
    // The everyday shapes.
    {"http://127.0.0.1:8080/pricing/items/7", true},
    {"https://api.example.com/v1/orders?id=7", true},
    {"https://Example.COM:443/a/b/", true},
    {"http://127.0.0.1:8080/pricing/items/7?currency=EUR#total", true},
    {"HtTpS://H", true},
    {"http://h?q/../x", true},
    {"http://h#f", true},
    {"http://h/p?q \xff\t", true},
    {"http://h//", true},
    {"http://h/a.b/c./d..", true},
    {"http://h/a|b:c;d=e,f~g!h$i&j'k(l)m*n+o@p[q]r", true},
    // Scheme and slashes.
    {"ws://h/", false},
    {"httpx://h/", false},
    {"http:/h/", false},
    {"http:h/", false},
    {"http:///h/", false},
    {"http:\\\\h\\", false},
    {"http:/\\h/", false},
    {" http://h/", false},
    {"http://", false},
    {"https://", false},
    // Host.
    {"http://a.b-c_d.e/", true},
    {"http://.a..b/", true},
    {"http://XN--A.example/", true},
    {"http://123.example/", true},
    {"http://0.0.0.0/", true},
    {"http://255.255.255.255/", true},
    {"http://1.2.3.04/", false},
    {"http://0.10.100.199/", true},
    {"http://1.2.3.00/", false},
    {"http://1..2.3/", false},
    {"http://1.2.3.4a/", false},
    {"http://1.2.3/", false},
    {"http://1.2.3.4.5/", false},
    {"http://256.1.1.1/", false},
    {"http://1.2.3.1000/", false},
    {"http://0x7f.1/", false},
    {"http://example.123/", false},
    {"http://example.0x1f/", false},
    {"http://1e3/", false},
    {"http://example.com./", false},
    {"http://1.2.3.4./", false},
    {"http://ex%41mple.com/", false},
    {"http://b\xc3\xbc"
     "cher.de/",
     false},
    {"http://exa\tmple.com/", false},
    {"http://h\n.com/", false},
    {"http://h /", false},
    {"http://h\\p", false},
    {"http://user@h/", false},
    {"http://user:pw@h/", false},
    {"http://h:80@evil/", false},
    {"http://[::1]/", false},
    {"http://a<b/", false},
    {"http://:80/", false},
    // Port.
    {"http://h:0/", true},
    {"http://h:80/", true},
    {"http://h:443/", true},
    {"https://h:00443", true},
    {"http://h:65535?q", true},
    {"http://h:65536/", false},
    {"http://h:000080/", false},
    {"http://h:123456/", false},
    {"http://h:/", false},
    {"http://h:8a/", false},
    {"http://h:8 /", false},
    {"http://h:8\\", false},
    // Path.
    {"http://h/.a", false},
    {"http://h/a/./b", false},
    {"http://h/a/../b", false},
    {"http://h/a/..", false},
    {"http://h/a/%2e%2E/b", false},
    {"http://h/%41", false},
    {"http://h/a b", false},
    {"http://h/a\\b", false},
    {"http://h/a\tb", false},
    {"http://h/a\x7f", false},
    {"http://h/a^b{c}", false},
    {"http://h/a\"b", false},
    {"http://h/a<b>", false},
    {"http://h/a`b", false},
    {"http://h/\xc3\xa9", false},
    {"http://h/p ", false},
};

TEST(PlainHttp, AnswersExactlyForPlainUrlsAndAgreesWithTheGeneralParser) {
  for (const EdgeCase& c : kEdgeCases) {
    SCOPED_TRACE(c.url);
    UrlParts general;
    const bool general_accepted = decompose_general(c.url, general);

    UrlParts plain;
    ASSERT_EQ(decompose_plain_http(c.url, plain), c.plain);
    if (c.plain) {
      EXPECT_EQ(describe(true, plain), describe(general_accepted, general));
    }
  }
}

// decompose tries the shortcut first on the one result the module reuses: a
// shortcut that gives up halfway must leave nothing the general parser keeps.
TEST(PlainHttp, DecomposeGivesTheGeneralParsersResultAfterAnyEarlierUrl) {
  UrlParts reused;
  ASSERT_TRUE(decompose("http://long.host.example:8080/a/long/path/here", reused));
  for (const EdgeCase& c : kEdgeCases) {
    SCOPED_TRACE(c.url);
    UrlParts general;
    const bool general_accepted = decompose_general(c.url, general);
    const bool accepted = decompose(c.url, reused);
    EXPECT_EQ(describe(accepted, reused), describe(general_accepted, general));
  }
}

}  // namespace
