// The web-platform-tests URL cases that parse without a base URL, and the
// domain-to-ASCII cases, against decompose() and parse_host().
#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "url/host.h"
#include "url/url.h"

namespace {

using nlohmann::json;

json load_cases(const std::string& file_name) {
  const std::string path = std::string(ZELK_WPT_URL_DATA_DIR) + "/" + file_name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return json::parse(in);
}

std::string as_json_text(std::string_view text) {
  return json(std::string(text)).dump();
}

std::string describe(const zelk::url::UrlParts& parts) {
  std::ostringstream out;
  out << "host=" << (parts.has_host ? as_json_text(parts.host) : "undef") << " port=" << parts.port
      << " path=" << as_json_text(parts.path);
  return out.str();
}

// Cases where the outcome here differs from the data, each with its reason
// (tests/data/wpt-url/README.md says more). A listed case is reported, not
// failed; a listed case that starts to match the data fails, so that the
// tables cannot go stale. Every urltestdata case matches, so only toascii
// has a table.

std::map<std::string, std::string> toascii_deviations() {
  std::map<std::string, std::string> deviations;
  // ICU before 74 carries the Unicode 15.0 IDNA mapping table; these code
  // points changed status in 15.1 (default ignorables ignored, U+04C0, U+2183
  // and U+2F868 mapped, U+1E9E mapped to U+00DF instead of "ss").
  if (U_ICU_VERSION_MAJOR_NUM < 74) {
    constexpr char kOldUnicode[] =
        "ICU " U_ICU_VERSION " has a pre-15.1 Unicode IDNA table; the data follows 15.1";
    for (const char* input : {"look\u180Eout.net", "look\u206Bout.net", "\u04C0.com",
                              "\U0002F868.com", "\u2183.com", "\u1E9E.com", "\u1E9E.foo.com"}) {
      deviations.emplace(input, kOldUnicode);
    }
  }
  return deviations;
}

struct Tally {
  int passed = 0;
  int total = 0;
  std::vector<std::string> failures;
  std::vector<std::string> deviations;

  void record(const std::string& input, bool ok, const std::string& detail,
              const std::map<std::string, std::string>& known = {}) {
    ++total;
    const auto deviation = known.find(input);
    if (deviation == known.end()) {
      if (ok) {
        ++passed;
      } else {
        failures.push_back(as_json_text(input) + ": " + detail);
      }
    } else if (ok) {
      failures.push_back(as_json_text(input) + ": listed as a deviation but now matches the data");
    } else {
      deviations.push_back(as_json_text(input) + ": " + deviation->second);
    }
  }

  void report(const std::string& name) const {
    std::cout << name << ": " << passed << "/" << total << " passed, " << deviations.size()
              << " known deviations, " << failures.size() << " failed\n";
    for (const auto& line : deviations) std::cout << "  deviation " << line << "\n";
    for (const auto& line : failures) std::cout << "  FAILED " << line << "\n";
  }
};

TEST(WptUrlTestData, DecomposesEveryCaseWithoutBase) {
  Tally tally;
  zelk::url::UrlParts parts;
  for (const json& entry : load_cases("urltestdata.json")) {
    if (!entry.is_object() || !entry.at("base").is_null()) continue;
    const std::string input = entry.at("input").get<std::string>();
    const bool parsed = zelk::url::decompose(input, parts);
    const std::string got = parsed ? describe(parts) : "refused";

    if (entry.value("failure", false)) {
      tally.record(input, !parsed, "expected refusal, got " + got);
      continue;
    }
    const std::string href = entry.at("href").get<std::string>();
    const std::string protocol = entry.at("protocol").get<std::string>();
    zelk::url::UrlParts expected;
    expected.has_host = href.compare(protocol.size(), 2, "//") == 0;
    const std::string hostname = expected.has_host ? entry.at("hostname").get<std::string>() : "";
    expected.host = hostname;
    const std::string port = entry.at("port").get<std::string>();
    expected.port = port.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(port));
    const std::string pathname = entry.at("pathname").get<std::string>();
    expected.path = pathname;

    const bool ok = parsed && parts.has_host == expected.has_host && parts.host == expected.host &&
                    parts.port == expected.port && parts.path == expected.path;
    tally.record(input, ok, "expected " + describe(expected) + ", got " + got);
  }
  tally.report("urltestdata");
  EXPECT_GT(tally.total, 500);
  EXPECT_TRUE(tally.failures.empty());
}

// Each domain goes through the host parser, and through a whole URL the way
// the browser tests use it, "https://" + input + "/x".
TEST(WptToAscii, ConvertsEveryDomain) {
  const auto deviations = toascii_deviations();
  Tally tally;
  std::string host;
  zelk::url::UrlParts parts;
  for (const json& entry : load_cases("toascii.json")) {
    if (!entry.is_object()) continue;
    const std::string input = entry.at("input").get<std::string>();
    const bool parsed = zelk::url::parse_host(input, /*special=*/true, host);
    const std::string url = "https://" + input + "/x";  // parts views it
    const bool url_parsed = zelk::url::decompose(url, parts);
    const std::string got = parsed ? as_json_text(host) : "failure";
    const std::string url_got = url_parsed ? as_json_text(parts.host) : "failure";

    bool ok;
    std::string expected;
    if (entry.at("output").is_null()) {
      expected = "failure";
      ok = !parsed && !url_parsed;
    } else {
      const auto output = entry.at("output").get<std::string>();
      expected = as_json_text(output);
      ok = parsed && url_parsed && host == output && parts.host == host;
    }
    tally.record(
        input, ok,
        "expected " + expected + ", host parser gave " + got + ", URL parser gave " + url_got,
        deviations);
  }
  tally.report("toascii");
  EXPECT_GT(tally.total, 80);
  EXPECT_TRUE(tally.failures.empty());
}

}  // namespace
