#include "url/idna.h"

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

}  // namespace

bool idna_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = shared_uts46();
  if (idna == nullptr || domain.size() > static_cast<size_t>(INT32_MAX / 4)) return false;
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
