// What an external call records from its URL: host, port and path.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "url/host.h"
#include "url/url.h"

namespace {

using zelk::url::decompose;
using zelk::url::UrlParts;

struct Expected {
  const char* url;
  const char* host;  // nullptr: the URL has no host
  std::uint16_t port;
  const char* path;
};

void expect_parts(const Expected& want, const UrlParts& got) {
  SCOPED_TRACE(want.url);
  EXPECT_EQ(got.has_host, want.host != nullptr);
  EXPECT_EQ(got.host, want.host ? want.host : "");
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.path, want.path);
}

TEST(Decompose, RecordsHostPortAndPathOfTracedCalls) {
  const Expected cases[] = {
      {"http://10.0.0.5:8080/api/items?q=1&r=2#top", "10.0.0.5", 8080, "/api/items"},
      {"https://api.example.com:8443/v1/items/42?x=1", "api.example.com", 8443, "/v1/items/42"},
      {"HTTPS://API.Example.COM/V1", "api.example.com", 0, "/V1"},
      {"http://example.com", "example.com", 0, "/"},
      {"http://example.com?q", "example.com", 0, "/"},
      {"http://example.com/a b", "example.com", 0, "/a%20b"},
      {"http://example.com/a/../b", "example.com", 0, "/b"},
      {"http://example.com/a/./b/%2E%2e/c", "example.com", 0, "/a/c"},
      {"http://example.com\\a\\b", "example.com", 0, "/a/b"},
      {"http://[::1]:9000/x", "[::1]", 9000, "/x"},
      {"http://[0:0:0:0:0:ffff:10.0.0.1]/", "[::ffff:a00:1]", 0, "/"},
      {"http://0x7f.1/", "127.0.0.1", 0, "/"},
      {"http://user:secret@example.com/private", "example.com", 0, "/private"},
      {"http://bücher.example/", "xn--bcher-kva.example", 0, "/"},
      {"http://ex%41mple.com/", "example.com", 0, "/"},
      {"  http://exa\tmple.com/pa\nth \x01", "example.com", 0, "/path"},
      {"sc://opaque%zz.host:99/p", "opaque%zz.host", 99, "/p"},
      {"sc://host", "host", 0, ""},
      {"sc:/no/host", nullptr, 0, "/no/host"},
      {"data:text/plain,hello world", nullptr, 0, "text/plain,hello world"},
      {"mailto:someone@example.com?subject=x", nullptr, 0, "someone@example.com"},
      {"file:///C:/../x", "", 0, "/C:/x"},
      {"file://localhost/etc/hosts", "", 0, "/etc/hosts"},
  };
  UrlParts parts;
  for (const Expected& want : cases) {
    ASSERT_TRUE(decompose(want.url, parts)) << want.url;
    expect_parts(want, parts);
  }
}

// A stated port equal to the scheme's default is not recorded; any other is,
// and schemes outside the special ones have no default at all.
TEST(Decompose, RecordsOnlyPortsThatDifferFromTheDefault) {
  const Expected cases[] = {
      {"https://h:443/", "h", 0, "/"},    {"https://h/", "h", 0, "/"},
      {"http://h:80/", "h", 0, "/"},      {"http://h:0080/", "h", 0, "/"},
      {"http://h:8443/", "h", 8443, "/"}, {"http://h:443/", "h", 443, "/"},
      {"ws://h:80/", "h", 0, "/"},        {"wss://h:443/", "h", 0, "/"},
      {"ftp://h:21/", "h", 0, "/"},       {"gopher://h:70/", "h", 70, "/"},
      {"redis://h:6379", "h", 6379, ""},  {"http://h:/", "h", 0, "/"},
  };
  UrlParts parts;
  for (const Expected& want : cases) {
    ASSERT_TRUE(decompose(want.url, parts)) << want.url;
    expect_parts(want, parts);
  }
}

TEST(Decompose, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const char* url : {"",
                          "   ",
                          "relative/path",
                          "/absolute/path",
                          "1http://h/",
                          "http:",
                          "http://",
                          "http://:80/",
                          "http://user@/",
                          "http://h:65536/",
                          "http://h:8a/",
                          "http://a b/",
                          "http://a%/",
                          "http://[::1/",
                          "http://1.2.3.256/",
                          "http://\xff/",
                          "https://\xe2\x80\x8d.example/",
                          "sc://a b/",
                          "sc://:1/",
                          "file://host:1/"}) {
    UrlParts parts;
    EXPECT_FALSE(decompose(url, parts)) << '"' << url << '"';
  }
}

// Python hands over valid UTF-8, but the parser must not trust that: an
// ill-formed sequence reads as U+FFFD, like a browser's decoder reads it.
TEST(Decompose, ReadsIllFormedUtf8AsReplacementCharacters) {
  const Expected cases[] = {
      {"http://h/\xff", "h", 0, "/%EF%BF%BD"},
      {"http://h/\xe2\x82", "h", 0, "/%EF%BF%BD"},                        // truncated: one U+FFFD
      {"http://h/\xed\xa0\x80", "h", 0, "/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
      {"http://h/\xc3\xa9", "h", 0, "/%C3%A9"},
      {"sc:\xc0\xaf", nullptr, 0, "%EF%BF%BD%EF%BF%BD"},  // overlong "/"
  };
  UrlParts parts;
  for (const Expected& want : cases) {
    ASSERT_TRUE(decompose(want.url, parts)) << want.url;
    expect_parts(want, parts);
  }
}

// The module reuses one UrlParts for every call.
TEST(Decompose, ReplacesEverythingAReusedResultHeld) {
  UrlParts parts;
  ASSERT_TRUE(decompose("http://long.host.example:8080/a/long/path/here", parts));
  ASSERT_TRUE(decompose("data:,x", parts));
  expect_parts({"data:,x", nullptr, 0, ",x"}, parts);
}

TEST(ParseHost, SerializesEachKindOfHost) {
  const struct {
    const char* input;
    bool special;
    const char* serialized;
  } cases[] = {
      {"EXAMPLE.com", true, "example.com"},        {"192.168.257", true, "192.168.1.1"},
      {"0300.0250.0.1", true, "192.168.0.1"},      {"4294967295", true, "255.255.255.255"},
      {"[1:0:0:2:0:0:0:3]", true, "[1:0:0:2::3]"}, {"[1:0:0:2:0:0:3:4]", true, "[1::2:0:0:3:4]"},
      {"faß.de", true, "xn--fa-hia.de"},           {"Ex%41mple", false, "Ex%41mple"},
      {"caf\xc3\xa9", false, "caf%C3%A9"},
  };
  std::string host;
  for (const auto& c : cases) {
    ASSERT_TRUE(zelk::url::parse_host(c.input, c.special, host)) << c.input;
    EXPECT_EQ(host, c.serialized) << c.input;
  }
  for (const char* invalid : {"192.168.0.257", "4294967296", "1.2.3.4.5", "0x100000000",
                              "[1::2::3]", "[::1", "a<b", "", "%00"}) {
    EXPECT_FALSE(zelk::url::parse_host(invalid, true, host)) << invalid;
  }
}

// ICU's converter is opened once and shared by every thread.
TEST(ParseHost, ConvertsInternationalNamesOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      std::string host;
      for (int i = 0; i < 2000; ++i) {
        const bool ok = zelk::url::parse_host(i % 2 ? "bücher.de" : "ñandú.example", true, host);
        if (!ok || host != (i % 2 ? "xn--bcher-kva.de" : "xn--and-6ma2c.example")) {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// ICU's work on a domain grows with its labels times its mapped length: a
// long one is first checked to map to no more than a domain name can hold,
// and refused otherwise. Up to kFullMappingBytes nothing changes.
TEST(ParseHost, ALongInternationalHostIsMappedInFullOnlyIfItCanBeADomainName) {
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string soft_hyphens = repeat("\u00AD", 600);  // 1,200 bytes that map to nothing
  const struct {
    const char* name;
    std::string input;
    bool parsed;
    std::size_t host_bytes = 0;  // when parsed
  } cases[] = {
      {"1.2 MB of labels", repeat("\u00E9.", 400'000) + "com", false},
      {"the same, escaped", repeat("%C3%A9.", 400'000) + "com", false},
      {"1.2 MB of one label", repeat("\u00E9", 600'000), false},
      {"1.2 MB that maps to a short name", repeat("\u00AD", 600'000) + "a.com", true, 5},
      // Not over the full-mapping size: kept however long its ASCII form.
      {"255 code points in 381 bytes", repeat("\u00E9.", 126) + "com", true, 126 * 8 + 3},
      {"just over the size", repeat("\u00E9.", 342) + "com", false},
      {"long, mapping to 253 code points", soft_hyphens + "\u00E9" + repeat("a", 252), true, 260},
      {"long, mapping to 254 code points", soft_hyphens + "\u00E9" + repeat("a", 253), false},
      // ASCII is only lower-cased, whatever its length.
      {"1.2 MB of ASCII labels", repeat("A.", 600'000) + "com", true, 1'200'003},
  };
  std::string host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(zelk::url::parse_host(c.input, true, host), c.parsed);
    if (c.parsed) {
      EXPECT_EQ(host.size(), c.host_bytes);
    }
  }
  UrlParts parts;
  EXPECT_FALSE(decompose("http://" + cases[0].input + "/x", parts));
  ASSERT_TRUE(decompose("http://" + cases[3].input + "/x", parts));
  EXPECT_EQ(parts.host, "a.com");
}

}  // namespace
