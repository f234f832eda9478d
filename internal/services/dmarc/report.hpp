#pragma once
// Reading an aggregate report: unpacking (gzip, ZIP or plain XML) and the
// lenient XML reader. Nothing here touches the database, so a report that
// cannot be read is rejected before any row is written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.hpp"
#include "internal/platform/timefmt/time.hpp"
#include "internal/services/dmarc/record.hpp"

namespace orvane::dmarc {

// Every reading error carries this kind; its text starts with
// "dmarc: parse error: ". The ingest route answers 400 for exactly these.
inline const ErrorKind kParseError{"dmarc: parse error"};

// The cap on a request body and on decompressed report data: 16 MiB.
inline constexpr size_t kMaxReportBytes = size_t{16} << 20;

// One `record` element of a report.
struct ReportRow {
  std::string SourceIP;
  int64_t Count = 0;
  std::string Disposition;  // "none" when the report leaves it empty
  std::string DKIMResult;   // policy_evaluated, as written
  std::string SPFResult;
  std::string DKIMDomain;   // first auth_results/dkim, "" when there is none
  std::string SPFDomain;    // first auth_results/spf
};

// The parts of a `feedback` document that are used.
struct Report {
  std::string OrgName;
  std::string ReporterEmail;
  std::string ReportID;
  platform::Time DateRangeBegin;
  platform::Time DateRangeEnd;
  std::string Domain;  // lower-cased
  std::string Policy;  // policy_published/p
  std::string SubdomainPolicy;  // sp: read, not stored
  std::string Percent;          // pct: read, not stored
  std::vector<ReportRow> Rows;  // document order
};

// The XML inside a report body, chosen by its first bytes: gzip (every
// member, trailing bytes that start no new member ignored), ZIP (first entry
// whose lower-cased name ends in ".xml") or the body itself. Decompressed
// data above maxBytes is an error rather than silently cut. Errors are plain
// texts ("empty input", "zip contains no .xml entry", "gzip: ...", "zip: ...");
// Parse adds the "dmarc: parse error: " prefix.
Result<std::string> unwrap(std::string_view body, size_t maxBytes = kMaxReportBytes);

// Reads the XML leniently (libxml2 in recovery mode, no network, no entity
// expansion, no external DTD). Errors are plain texts as for unwrap.
Result<Report> parseXML(std::string_view xml);

// unwrap, then parseXML, then the required-field check; every error is of
// kind kParseError with the "dmarc: parse error: " prefix.
Result<Report> Parse(std::string_view body);

// A date_range value: white space trimmed, decimal seconds since the epoch;
// the zero time when empty, not a number or outside the years 1678..2261.
platform::Time parseEpoch(std::string_view text);

// The rows to store for a report, in document order.
std::vector<Record> rowsOf(const Report& r);

}  // namespace orvane::dmarc
