// A received DMARC report body, whole: gzip / ZIP / plain detection and
// decompression, the lenient XML reader, the required-field check and the
// rows that would be stored.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/dmarc/report.hpp"

namespace {

using namespace orvane;
using orvane::fuzz::IsUTF8;

// Text that goes into a PostgreSQL text column: valid UTF-8 without NUL.
bool storable(std::string_view s) { return IsUTF8(s) && s.find('\0') == std::string_view::npos; }

bool isGzip(std::string_view s) { return s.size() >= 2 && s[0] == '\x1f' && s[1] == '\x8b'; }
bool isZip(std::string_view s) { return s.starts_with("PK"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::AsText(data, size);

  // A small cap: whatever comes back is bounded by it, and plain bodies come
  // back as they are.
  constexpr size_t kCap = 64 * 1024;
  if (auto xml = dmarc::unwrap(body, kCap); xml) {
    FUZZ_CHECK(xml->size() <= kCap || (!isGzip(body) && !isZip(body)));
    if (!isGzip(body) && !isZip(body)) FUZZ_CHECK(*xml == body);
  } else {
    FUZZ_CHECK(!xml.error().Text().empty());
  }

  auto report = dmarc::Parse(body);
  if (!report) {
    FUZZ_CHECK(report.error().Is(dmarc::kParseError));
    FUZZ_CHECK(report.error().Text().starts_with("dmarc: parse error: "));
    return 0;
  }
  FUZZ_CHECK(!report->Domain.empty() && !report->ReportID.empty());
  for (char c : report->Domain) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));

  const auto rows = dmarc::rowsOf(*report);
  FUZZ_CHECK(rows.size() == report->Rows.size());
  for (const auto& rec : rows) {
    for (const std::string* s : {&rec.ReportID, &rec.OrgName, &rec.ReporterEmail, &rec.Domain, &rec.SourceIP,
                                 &rec.Disposition, &rec.DKIMResult, &rec.SPFResult, &rec.DKIMDomain,
                                 &rec.SPFDomain, &rec.PolicyPublished}) {
      FUZZ_CHECK(storable(*s));
    }
    FUZZ_CHECK(!rec.Disposition.empty());
    // The row as the API shows it must be JSON that parses back.
    FUZZ_CHECK(platform::json::Parse(platform::json::Encode(rec)).has_value());
  }
  return 0;
}
