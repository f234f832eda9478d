// Reading reports without a database: unpacking, the lenient XML reader and
// the failure texts of the ingest route.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/services/dmarc/report.hpp"
#include "tests/services/dmarc/archive.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/paths.hpp"

namespace orvane::dmarc {
namespace {

using orvane::testing::dmarc::Gzip;
using orvane::testing::dmarc::Zip;

// Reads the fixture in binary mode, so gzip and ZIP bytes and legacy single-byte encodings reach
// the parser unchanged. A missing file throws with its name, so the test does not go on to parse
// an empty string.
std::string fixture(const std::string& name) {
  std::ifstream f(orvane::testing::SourceDir() + "/tests/services/dmarc/fixtures/" + name, std::ios::binary);
  if (!f) throw std::runtime_error("missing fixture " + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Turns a failed Parse into an exception that carries the error text. Tests that expect success
// can then use the Report directly, and gtest reports the uncaught exception as a failure of that
// test.
Report parsed(std::string_view body) {
  auto r = Parse(body);
  if (!r) throw std::runtime_error(r.error().Text());
  return *r;
}

// Returns "(no error)" when parsing succeeds, so an EXPECT_EQ against the expected text still
// fails with a readable value. On failure it also checks that the error is of kind kParseError, so
// a comparison of the text alone also catches a wrong error category.
std::string parseErrorOf(std::string_view body) {
  auto r = Parse(body);
  if (r) return "(no error)";
  EXPECT_TRUE(r.error().Is(kParseError)) << r.error().Text();
  return r.error().Text();
}

// A minimal report around the given records.
std::string reportWith(const std::string& records, const std::string& meta = "<report_id>r-1</report_id>",
                       const std::string& policy = "<domain>example.com</domain>") {
  // Records are placed directly inside feedback, after policy_published. FailureTexts shows that
  // the default meta and policy are the smallest values that are accepted: dropping report_id or
  // the policy domain is refused. Tests pass replacements to remove either one.
  return "<feedback><report_metadata>" + meta + "</report_metadata><policy_published>" + policy +
         "</policy_published>" + records + "</feedback>";
}

std::string recordXML(const std::string& ip, const std::string& count, const std::string& extra = "") {
  // The count is inserted verbatim, so tests can pass non-integers or values too large for an
  // int64. Each record has disposition none, dkim pass and spf fail. extra goes after row, inside
  // record.
  return "<record><row><source_ip>" + ip + "</source_ip><count>" + count +
         "</count><policy_evaluated><disposition>none</disposition><dkim>pass</dkim><spf>fail</spf>"
         "</policy_evaluated></row>" + extra + "</record>";
}

TEST(DMARCParse, BasicReportFieldByField) {
  Report r = parsed(fixture("basic.xml"));
  EXPECT_EQ(r.OrgName, "mail.receiver.example");
  EXPECT_EQ(r.ReporterEmail, "dmarc-reports@receiver.example");
  EXPECT_EQ(r.ReportID, "rcv-2023-11-14-0001");
  // DateRangeRule shows that 1700000000 formats as 2023-11-14T22:13:20Z. The end value formats one
  // second short of a day later.
  EXPECT_EQ(platform::FormatRFC3339(r.DateRangeBegin), "2023-11-14T22:13:20Z");
  EXPECT_EQ(platform::FormatRFC3339(r.DateRangeEnd), "2023-11-15T22:13:19Z");
  EXPECT_EQ(r.Domain, "example.com");  // lower-cased
  EXPECT_EQ(r.Policy, "quarantine");
  EXPECT_EQ(r.SubdomainPolicy, "reject");
  EXPECT_EQ(r.Percent, "100");
  ASSERT_EQ(r.Rows.size(), 3u);

  const auto& a = r.Rows[0];
  EXPECT_EQ(a.SourceIP, "192.0.2.10");
  EXPECT_EQ(a.Count, 12);
  EXPECT_EQ(a.Disposition, "none");
  EXPECT_EQ(a.DKIMResult, "pass");
  EXPECT_EQ(a.SPFResult, "pass");
  EXPECT_EQ(a.DKIMDomain, "example.com");  // the first of two dkim results
  EXPECT_EQ(a.SPFDomain, "bounce.example.com");

  const auto& b = r.Rows[1];
  EXPECT_EQ(b.Disposition, "none");  // written empty
  EXPECT_EQ(b.DKIMDomain, "");       // no dkim result at all
  EXPECT_EQ(b.SPFDomain, "forged.example.org");
  EXPECT_EQ(b.Count, 3);

  const auto& c = r.Rows[2];
  EXPECT_EQ(c.SourceIP, "2001:db8::25");
  EXPECT_EQ(c.Disposition, "quarantine");
  EXPECT_EQ(c.SPFDomain, "example.com");

  // rowsOf flattens the report into one row per record and copies the report-level fields onto
  // each row. Rows keep document order, which is why rows[2] carries the third record's IP and
  // count.
  auto rows = rowsOf(r);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.ReportID, "rcv-2023-11-14-0001");
    EXPECT_EQ(row.Domain, "example.com");
    EXPECT_EQ(row.PolicyPublished, "quarantine");
    EXPECT_EQ(row.OrgName, "mail.receiver.example");
    EXPECT_EQ(row.ReporterEmail, "dmarc-reports@receiver.example");
    EXPECT_EQ(row.DateRangeBegin, r.DateRangeBegin);
  }
  EXPECT_EQ(rows[2].SourceIP, "2001:db8::25");
  EXPECT_EQ(rows[2].Count, 5);
}

// Reports as real senders write them: each must be read, with its values.
TEST(DMARCParse, SenderVariants) {
  struct Case {
    std::string file, org, reportID, domain;
    size_t rows;
  };
  // Each fixture has one encoding or namespace quirk, and every expected org name is compared as
  // UTF-8. The windows-1252 name contains the euro sign and curly quotes, which ISO-8859-1 lacks.
  // So this case only passes if the declared windows-1252 is honoured rather than read as Latin-1.
  // The mislabelled fixture's snowman likewise cannot come from a Latin-1 reading.
  const std::vector<Case> cases = {
      {"bom.xml", "Z\u00fcrich Mail", "bom-1", "example.com", 1},
      {"windows1252.xml", "Soci\u00e9t\u00e9 G\u00e9n\u00e9rale \u20ac \u201cMail\u201d", "cp1252-1",
       "example.com", 1},
      {"latin1.xml", "M\u00fcller Gr\u00fc\u00dfe", "latin1-1", "example.com", 1},
      {"declared_latin1_utf8.xml", "M\u00fcller \u2603", "mislabelled-1", "example.com", 1},
      {"dmarc2_prefixed.xml", "Receiver & Co", "ns-prefixed-1", "example.net", 1},
      {"dmarc2_default.xml", "Receiver & Co", "ns-default-1", "example.net", 1},
      {"messy.xml", "Messy Receiver", "messy-1", "messy.example.org", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = Parse(fixture(c.file));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->OrgName, c.org);
    EXPECT_EQ(r->ReportID, c.reportID);
    EXPECT_EQ(r->Domain, c.domain);
    EXPECT_EQ(r->Rows.size(), c.rows);
    // All seven fixtures share the same begin time, so one expected value covers them all.
    EXPECT_EQ(platform::FormatRFC3339(r->DateRangeBegin), "2023-11-14T22:13:20Z");
  }

  // Values inside the prefixed dmarc2 namespace are read the same as unprefixed ones, including
  // the nested policy_evaluated and auth results.
  Report ns = parsed(fixture("dmarc2_prefixed.xml"));
  EXPECT_EQ(ns.Rows[0].Disposition, "reject");
  EXPECT_EQ(ns.Rows[0].DKIMDomain, "example.net");
  EXPECT_EQ(ns.Rows[0].SPFDomain, "mx.example.net");
  EXPECT_EQ(ns.Policy, "reject");

  Report messy = parsed(fixture("messy.xml"));
  EXPECT_EQ(messy.Policy, "none");
  EXPECT_EQ(platform::FormatRFC3339(messy.DateRangeEnd), "2023-11-15T22:13:20Z");
  // An absent disposition becomes "none", while an absent dkim result stays empty. The default
  // applies to disposition only.
  const auto& m = messy.Rows[0];
  EXPECT_EQ(m.SourceIP, "192.0.2.99");
  EXPECT_EQ(m.Count, 42);
  EXPECT_EQ(m.Disposition, "none");  // absent
  EXPECT_EQ(m.DKIMResult, "");       // absent from policy_evaluated
  EXPECT_EQ(m.SPFResult, "pass");
  EXPECT_EQ(m.DKIMDomain, "");
  EXPECT_EQ(m.SPFDomain, "spf.example.org");
  const auto& bare = messy.Rows[1];  // a row with nothing but a signed count
  EXPECT_EQ(bare.Count, 8);
  EXPECT_EQ(bare.SourceIP, "");
  EXPECT_EQ(bare.Disposition, "none");
}

TEST(DMARCParse, ToleratesFaultsOfNonStrictXML) {
  // An undeclared entity and an unquoted attribute value.
  auto r = Parse(reportWith(recordXML("192.0.2.1", "4"), "<report_id>r&nbsp;1</report_id><org_name>A &copy; B</org_name>") +
                 "<trailer a=b>x</trailer>");
  ASSERT_TRUE(r) << r.error().Text();
  // Only the first character is checked, so the test accepts any rendering of the undeclared
  // &nbsp;. It requires only that the document is read and its record survives.
  EXPECT_EQ(r->ReportID.substr(0, 1), "r");
  ASSERT_EQ(r->Rows.size(), 1u);
  EXPECT_EQ(r->Rows[0].Count, 4);
}

TEST(DMARCParse, DateRangeRule) {
  struct Case {
    std::string in, want;
  };
  // Surrounding white space is trimmed and negative values are allowed. Anything else falls back
  // to the zero time, which formats as 0001-01-01: empty text, letters, trailing junk, fractions,
  // values outside int64 and years past the kept range.
  const std::vector<Case> cases = {
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"  1700000000\n", "2023-11-14T22:13:20Z"},
      {"0", "1970-01-01T00:00:00Z"},
      {"-86400", "1969-12-31T00:00:00Z"},
      {"", "0001-01-01T00:00:00Z"},
      {"abc", "0001-01-01T00:00:00Z"},
      {"1700000000x", "0001-01-01T00:00:00Z"},
      {"1.5", "0001-01-01T00:00:00Z"},
      {"99999999999999999999", "0001-01-01T00:00:00Z"},  // not an int64
      {"99999999999", "0001-01-01T00:00:00Z"},           // year 5138: beyond what is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::FormatRFC3339(parseEpoch(c.in)), c.want);
  }
  // The zero time is also what IsZero reports. This is the same value that the fallback rows above
  // format as 0001-01-01.
  EXPECT_TRUE(parseEpoch("letters").IsZero());
}

TEST(DMARCParse, FailureTexts) {
  struct Case {
    std::string name, body, want;
  };
  const std::string good = fixture("basic.xml");
  std::string badCRC = Gzip(good);
  // A gzip member ends with a 4-byte CRC-32 followed by a 4-byte length. size-6 is the third byte
  // of the CRC, so the data inflates correctly but the checksum no longer matches.
  badCRC[badCRC.size() - 6] ^= 0x55;  // inside the CRC-32 trailer
  std::string damaged = Gzip(good);
  // zlib writes a 10-byte gzip header here, so bytes 12 to 39 overwrite the start of the deflate
  // stream. The expected text shows that the damage is caught in the dynamic block's code lengths.
  for (size_t i = 12; i < 40; ++i) damaged[i] = static_cast<char>(0xff);
  // Bodies are routed by their first bytes: 1f 8b selects gzip, PK\x03\x04 selects ZIP, and
  // anything else is parsed as XML. Record numbers in the count errors start at 1. The ZIP case
  // shows that neither a bare name "xml" nor a ".xml.gz" entry counts as an XML entry. The
  // cut-short line number depends on the layout of basic.xml.
  const std::vector<Case> cases = {
      {"one byte", "<", "dmarc: parse error: empty input"},
      {"only white space", " \r\n\t ", "dmarc: parse error: document is empty"},
      {"gzip magic only", "\x1f\x8b", "dmarc: parse error: gzip: unexpected EOF"},
      {"gzip bad header", std::string("\x1f\x8b\x07\x00", 4) + "rest of it",
       "dmarc: parse error: gzip: invalid header"},
      {"gzip truncated", Gzip(good).substr(0, 60), "dmarc: parse error: gzip: unexpected EOF"},
      {"gzip bad checksum", badCRC, "dmarc: parse error: gzip: invalid checksum"},
      {"gzip damaged data", damaged, "dmarc: parse error: gzip: corrupt data (invalid code lengths set)"},
      {"zip garbage", "PK\x03\x04 nothing else", "dmarc: parse error: zip: Not a zip archive"},
      {"zip without xml", Zip({{"report.txt", good}, {"xml", good}, {"report.xml.gz", Gzip(good)}}),
       "dmarc: parse error: zip contains no .xml entry"},
      {"not xml", "hello world", "dmarc: parse error: XML syntax error on line 1: Start tag expected, '<' not found"},
      {"no root at all", "<?xml version=\"1.0\"?>\n", "dmarc: parse error: XML syntax error on line 1: Start tag expected, '<' not found"},
      {"wrong root", "<?xml version=\"1.0\"?><report><feedback/></report>",
       "dmarc: parse error: expected element type <feedback> but have <report>"},
      {"wrong root with namespace", "<x:feedbacks xmlns:x=\"urn:x\"/>",
       "dmarc: parse error: expected element type <feedback> but have <feedbacks>"},
      {"count not an integer", reportWith(recordXML("192.0.2.1", "7") + recordXML("192.0.2.2", "seven")),
       "dmarc: parse error: record 2: count \"seven\" is not an integer"},
      {"count with inner blank", reportWith(recordXML("192.0.2.1", "1 000")),
       "dmarc: parse error: record 1: count \"1 000\" is not an integer"},
      {"count out of range", reportWith(recordXML("192.0.2.1", "99999999999999999999")),
       "dmarc: parse error: record 1: count \"99999999999999999999\" is not an integer"},
      {"no report_id", reportWith(recordXML("192.0.2.1", "1"), "<org_name>x</org_name>"),
       "dmarc: parse error: missing report_metadata or policy_published"},
      {"blank report_id", reportWith(recordXML("192.0.2.1", "1"), "<report_id>  </report_id>"),
       "dmarc: parse error: missing report_metadata or policy_published"},
      {"no policy domain", reportWith(recordXML("192.0.2.1", "1"), "<report_id>r</report_id>", "<p>none</p>"),
       "dmarc: parse error: missing report_metadata or policy_published"},
      {"no metadata at all", "<feedback><record/></feedback>",
       "dmarc: parse error: missing report_metadata or policy_published"},
      {"document cut short", good.substr(0, good.size() / 2),
       "dmarc: parse error: XML syntax error on line 46: Premature end of data in tag spf line 46"},
  };
  // SCOPED_TRACE labels each mismatch with the case name, so a failure shows which body produced
  // the unexpected text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseErrorOf(c.body), c.want);
  }
}

TEST(DMARCParse, ReportWithoutRecordsIsFine) {
  // reportWith writes no date_range, so the begin time stays at the zero value.
  Report r = parsed(reportWith(""));
  EXPECT_TRUE(r.Rows.empty());
  EXPECT_TRUE(r.DateRangeBegin.IsZero());
}

TEST(DMARCUnwrap, GzipAndZipGiveTheSameReport) {
  const std::string xml = fixture("basic.xml");
  // substr(1000) throws if basic.xml is shorter than 1000 bytes. Splitting at 1000 cuts the
  // document mid-way, so the gzip members only make sense once they are concatenated.
  const std::string half1 = xml.substr(0, 1000), half2 = xml.substr(1000);
  struct Case {
    std::string name, body;
  };
  // Gzip members are joined, and an empty member adds nothing. Trailing zero bytes or text after
  // the last member are ignored. In ZIP archives the .xml suffix is matched case-insensitively,
  // folder and non-XML entries are skipped, and stored and deflated entries both work. The first
  // XML entry wins, so the broken b.xml is never read.
  const std::vector<Case> cases = {
      {"plain", xml},
      {"gzip", Gzip(xml)},
      {"gzip, two members", Gzip(half1) + Gzip(half2)},
      {"gzip, three members with an empty one", Gzip(half1) + Gzip("") + Gzip(half2)},
      {"gzip and trailing zero bytes", Gzip(xml) + std::string(512, '\0')},
      {"gzip and trailing text", Gzip(xml) + "\r\n-- end of attachment --\r\n"},
      {"zip, upper-case suffix", Zip({{"receiver!example.com!1700000000!1700086399.XML", xml}})},
      {"zip, xml second after a text file", Zip({{"README.txt", "not this"}, {"report.xml", xml}})},
      {"zip, stored entry after a folder", Zip({{"dir/", "", false}, {"dir/Report.Xml", xml, false}})},
      {"zip, the first of two xml entries", Zip({{"a.xml", xml}, {"b.xml", "<broken"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // unwrap must return exactly the original bytes. Parse then checks the same packed body end to
    // end.
    auto out = unwrap(c.body);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, xml);
    auto r = Parse(c.body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Rows.size(), 3u);
  }
}

// Small archives that inflate past the cap are refused with a clear error
// instead of being cut (a cut document could still parse and lose rows).
TEST(DMARCUnwrap, DecompressionBombsAreRefused) {
  const std::string big(kMaxReportBytes + 1, ' ');
  const std::string gz = Gzip(big);
  // Spaces compress very well, so an archive under 64 KiB inflates past the 16777216-byte cap.
  // This confirms that the refusal is triggered by a small input.
  ASSERT_LT(gz.size(), 64u * 1024);
  EXPECT_EQ(parseErrorOf(gz), "dmarc: parse error: gzip: decompressed data exceeds 16777216 bytes");
  // The same across several members.
  const std::string half(kMaxReportBytes / 2 + 1, ' ');
  EXPECT_EQ(parseErrorOf(Gzip(half) + Gzip(half)),
            "dmarc: parse error: gzip: decompressed data exceeds 16777216 bytes");
  EXPECT_EQ(parseErrorOf(Zip({{"bomb.xml", big}})),
            "dmarc: parse error: zip: decompressed data exceeds 16777216 bytes");

  // Exactly at the cap is still read (padded with elements that are ignored).
  std::string xml = reportWith(recordXML("192.0.2.1", "1"));
  // The closing tag is removed so padding can go inside feedback, and then put back at the very
  // end.
  xml.resize(xml.size() - std::string_view("</feedback>").size());
  const std::string pad = "<padding>" + std::string(1000, 'p') + "</padding>\n";
  while (xml.size() + pad.size() + 1024 < kMaxReportBytes) xml += pad;
  // The loop above leaves more than 1024 bytes free, each pad being 1020 bytes. Spaces fill all
  // but the 11 bytes of "</feedback>", so the final size equals kMaxReportBytes exactly.
  xml += std::string(kMaxReportBytes - xml.size() - std::string_view("</feedback>").size(), ' ');
  xml += "</feedback>";
  ASSERT_EQ(xml.size(), kMaxReportBytes);
  auto out = unwrap(Gzip(xml));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->size(), kMaxReportBytes);
  auto r = Parse(Gzip(xml));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Rows.size(), 1u);
  // A smaller cap applies the same way.
  auto small = unwrap(Gzip(std::string(101, 'x')), 100);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Text(), "gzip: decompressed data exceeds 100 bytes");
}

// ru_maxrss is the process's peak resident size, in kilobytes on Linux. Because it is a peak, a
// before/after difference only shows memory used above the earlier high-water mark.
long maxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Entities are never expanded and nothing outside the document is read.
TEST(DMARCParse, HostileDoctypes) {
  orvane::testing::TempDir dir;
  const std::string secret = dir.Path() + "/secret.txt";
  // Each file holds a marker. If any entity were resolved from these files, the marker would show
  // up in OrgName.
  std::ofstream(secret) << "TOP-SECRET-MARKER";
  const std::string dtd = dir.Path() + "/evil.dtd";
  std::ofstream(dtd) << "<!ENTITY leak \"DTD-MARKER\">";

  // Each case names an entity whose replacement would be a marker from a
  // file; the reference stays literal (or is dropped) and no marker appears.
  struct Case {
    std::string name, doctype, entity;
  };
  const std::vector<Case> cases = {
      {"external general entity", "<!DOCTYPE feedback [<!ENTITY xxe SYSTEM \"file://" + secret + "\">]>", "xxe"},
      {"external entity by plain path", "<!DOCTYPE feedback [<!ENTITY xxe SYSTEM \"" + secret + "\">]>", "xxe"},
      {"external DTD", "<!DOCTYPE feedback SYSTEM \"file://" + dtd + "\">", "leak"},
      {"external parameter entity", "<!DOCTYPE feedback [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]>",
       "leak"},
      {"network entity", "<!DOCTYPE feedback [<!ENTITY xxe SYSTEM \"http://192.0.2.1/x\">]>", "xxe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.doctype + reportWith(recordXML("192.0.2.1", "1"),
                                          "<report_id>r-1</report_id><org_name>&" + c.entity + ";</org_name>"));
    ASSERT_TRUE(r) << r.error().Text();
    // Either outcome is accepted: the reference kept literally or dropped. Anything else means an
    // expansion took place.
    EXPECT_TRUE(r->OrgName == "&" + c.entity + ";" || r->OrgName.empty()) << r->OrgName;
    EXPECT_EQ(r->OrgName.find("MARKER"), std::string::npos);
    EXPECT_EQ(r->Rows.size(), 1u);
  }
  // An internal entity is not substituted either.
  auto internal = Parse("<!DOCTYPE feedback [<!ENTITY org \"expanded\">]>" +
                        reportWith("", "<report_id>r-1</report_id><org_name>A &org; B</org_name>"));
  ASSERT_TRUE(internal) << internal.error().Text();
  // The declared value "expanded" is not substituted, and the reference text stays exactly as
  // written.
  EXPECT_EQ(internal->OrgName, "A &org; B");

  // Billion laughs: refused at once, without building the expansion.
  std::string lol = "<!DOCTYPE feedback [<!ENTITY l0 \"lollollollollollollollollollol\">";
  // l0 is 30 bytes, and each level refers to the previous one ten times. So &l9; would expand to
  // 30 × 10^9 = 3 × 10^10 bytes.
  for (int i = 1; i <= 9; ++i) {
    lol += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) lol += "&l" + std::to_string(i - 1) + ";";
    lol += "\">";
  }
  lol += "]>";
  const long before = maxRSSKiB();
  auto r = Parse(lol + reportWith(recordXML("192.0.2.1", "1"), "<report_id>r-1</report_id><org_name>&l9;</org_name>"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kParseError));
  EXPECT_NE(r.error().Text().find("Detected an entity reference loop"), std::string::npos) << r.error().Text();
  // 3 * 10^10 bytes if expanded; allow generous noise.
  EXPECT_LT(maxRSSKiB() - before, 64 * 1024);

  // Quadratic blow-up: one big entity referenced many times is never copied.
  std::string quad = "<!DOCTYPE feedback [<!ENTITY big \"" + std::string(100000, 'a') + "\">]>";
  std::string refs;
  for (int i = 0; i < 20000; ++i) refs += "&big;";
  const long before2 = maxRSSKiB();
  // 20000 references to a 100000-byte entity would be 2 × 10^9 bytes. Parse may succeed or fail;
  // only on success must the org name contain no copied 'a'.
  auto q = Parse(quad + reportWith(recordXML("192.0.2.1", "1"), "<report_id>r-1</report_id><org_name>" + refs + "</org_name>"));
  if (q) {
    EXPECT_EQ(q->OrgName.find('a'), std::string::npos);
  }
  EXPECT_LT(maxRSSKiB() - before2, 256 * 1024);  // 2 GB if expanded
}

TEST(DMARCParse, WritesNothingToStandardError) {
  ::testing::internal::CaptureStderr();
  (void)Parse("<feedback><a>&undefined;</a><b x=y>");
  (void)Parse("<?xml version=\"1.0\" encoding=\"no-such-charset\"?><feedback/>");
  (void)Parse("<!DOCTYPE feedback SYSTEM \"/nonexistent.dtd\"><feedback/>");
  // GetCapturedStderr ends the capture started above, so stderr is restored for later tests.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace orvane::dmarc

namespace orvane::dmarc {
namespace {

// Bytes that are not UTF-8 in a document that claims UTF-8 or nothing are
// read as ISO-8859-1, so the stored text is valid UTF-8 either way.
TEST(DMARCParse, UndeclaredLegacyBytes) {
  // These records have no policy_evaluated, so disposition and results come only from the
  // defaults.
  const std::string records =
      "<record><row><source_ip>192.0.2.1</source_ip><count>1</count></row></record>";
  // The byte \xe9 is not valid UTF-8 by itself. With no declaration and with a UTF-8 declaration
  // alike, it is read as ISO-8859-1, giving U+00E9.
  for (const std::string& decl : {std::string(""), std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")}) {
    SCOPED_TRACE(decl);
    auto r = Parse(decl + "<feedback><report_metadata><org_name>Soci\xe9t\xe9</org_name><report_id>x</report_id>"
                          "</report_metadata><policy_published><domain>example.com</domain></policy_published>" +
                   records + "</feedback>");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->OrgName, "Soci\u00e9t\u00e9");
  }
  // A byte that windows-1252 leaves undefined: the whole text is read as
  // ISO-8859-1 instead.
  auto r = Parse("<?xml version=\"1.0\" encoding=\"windows-1252\"?><feedback><report_metadata><org_name>A\x81\xe9"
                 "</org_name><report_id>x</report_id></report_metadata><policy_published><domain>example.com"
                 "</domain></policy_published>" + records + "</feedback>");
  ASSERT_TRUE(r) << r.error().Text();
  // 0x81 has no windows-1252 mapping, so the whole text is read as ISO-8859-1. 0x81 becomes U+0081
  // and 0xe9 becomes U+00E9.
  EXPECT_EQ(r->OrgName, "A\u0081\u00e9");
}

// UTF-16 with a byte order mark is decoded by the parser itself.
TEST(DMARCParse, UTF16WithByteOrderMark) {
  const std::string ascii =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<feedback><report_metadata><org_name>wide</org_name>"
      "<report_id>utf16-1</report_id></report_metadata><policy_published><domain>Example.com</domain>"
      "</policy_published><record><row><source_ip>192.0.2.1</source_ip><count>9</count></row></record>"
      "</feedback>\n";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  // The source is pure ASCII, so each character becomes a valid UTF-16 unit by pairing it with a
  // zero byte: after it for little-endian, before it for big-endian. The BOMs FF FE and FE FF
  // select the byte order.
  for (char c : ascii) {
    le += c, le += '\0';
    be += '\0', be += c;
  }
  for (const auto& body : {le, be}) {
    auto r = Parse(body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->OrgName, "wide");
    // The domain is written as Example.com, so this also checks lower-casing after decoding.
    EXPECT_EQ(r->Domain, "example.com");
    ASSERT_EQ(r->Rows.size(), 1u);
    EXPECT_EQ(r->Rows[0].Count, 9);
  }
}

}  // namespace
}  // namespace orvane::dmarc
