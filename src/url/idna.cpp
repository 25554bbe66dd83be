#include "url/idna.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uidna.h>

#include <climits>
#include <memory>

namespace zelk::url {

namespace {

struct UidnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using UidnaPtr = std::unique_ptr<UIDNA, UidnaCloser>;

// Errors that the URL settings do not check: hyphen placement (CheckHyphens
// off), empty labels and DNS lengths (VerifyDnsLength off).
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU's UIDNA is immutable once opened and safe to share between threads.
// Never closed: a thread may still take a URL apart while the process exits.
const UIDNA* shared_uts46() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UidnaPtr idna(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status));
    if (U_FAILURE(status)) idna.reset();
    return static_cast<const UIDNA*>(idna.release());
  }();
  return instance;
}

// Counts the code points of UTF-8 text written into it, keeping none.
class CodePointCounter : public icu::ByteSink {
 public:
  void Append(const char* bytes, int32_t n) override {
    for (int32_t i = 0; i < n; ++i) {
      // Every byte but a continuation byte (10xxxxxx) begins a code point.
      count_ += (static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80;
    }
  }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

// Whether the UTS #46 mapping of `domain` (the step before the labels are
// checked and encoded, linear in the input) is short enough to be a domain
// name: ToASCII keeps each mapped code point as at least one byte (a
// Punycode label has a digit or a letter for each), so a longer mapping can
// only give a name DNS cannot carry.
bool mapping_fits_a_domain_name(std::string_view domain) {
  UErrorCode status = U_ZERO_ERROR;
  // The mapping UTS46 itself uses: nontransitional, as ICU keeps the
  // deviation characters in it and maps them apart for transitional use.
  const icu::Normalizer2* mapping =
      icu::Normalizer2::getInstance(nullptr, "uts46", UNORM2_COMPOSE, status);
  if (U_FAILURE(status) || mapping == nullptr) return false;
  CodePointCounter counter;
  mapping->normalizeUTF8(0, icu::StringPiece(domain.data(), static_cast<int32_t>(domain.size())),
                         counter, nullptr, status);
  return U_SUCCESS(status) && counter.count() <= kMaxDomainLength;
}

}  // namespace

bool idna_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = shared_uts46();
  if (idna == nullptr || domain.size() > static_cast<size_t>(INT32_MAX / 4)) return false;
  if (domain.size() > kFullMappingBytes && !mapping_fits_a_domain_name(domain)) return false;
  const auto length = static_cast<int32_t>(domain.size());
  // Punycode is rarely longer than the UTF-8 it encodes; retry once if it is.
  out.resize(domain.size() + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t written = uidna_nameToASCII_UTF8(
        idna, domain.data(), length, out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<size_t>(written));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return false;
    out.resize(static_cast<size_t>(written));
    return !out.empty();
  }
  return false;
}

}  // namespace zelk::url
