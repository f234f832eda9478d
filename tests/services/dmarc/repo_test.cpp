// The DMARC repository against a real PostgreSQL: intake row by row, the
// list and the per-domain summary.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/platform/json/object.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/dmarc/repo.hpp"
#include "tests/services/dmarc/archive.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/paths.hpp"

namespace orvane::dmarc {
namespace {

namespace json = platform::json;
using orvane::testing::dmarc::Gzip;
using orvane::testing::dmarc::Zip;

std::string fixture(const std::string& name) {
  std::ifstream f(orvane::testing::SourceDir() + "/tests/services/dmarc/fixtures/" + name, std::ios::binary);
  if (!f) throw std::runtime_error("missing fixture " + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The defaults describe one mail that passes both checks. Tests override single fields with
// designated initializers.
struct Rec {
  std::string ip = "192.0.2.1", count = "1", disposition = "none", dkim = "pass", spf = "pass";
};

// The org, email, end time and policy "reject" are fixed. Record fields are inserted verbatim, so
// tests can pass counts that are not integers or too large for the database column.
std::string report(const std::string& id, const std::string& domain, const std::vector<Rec>& recs,
                   const std::string& begin = "1700000000") {
  std::string x = "<?xml version=\"1.0\"?><feedback><report_metadata><org_name>org</org_name>"
                  "<email>r@example.org</email><report_id>" + id + "</report_id><date_range><begin>" + begin +
                  "</begin><end>1700086400</end></date_range></report_metadata><policy_published><domain>" +
                  domain + "</domain><p>reject</p></policy_published>";
  for (const auto& r : recs) {
    x += "<record><row><source_ip>" + r.ip + "</source_ip><count>" + r.count +
         "</count><policy_evaluated><disposition>" + r.disposition + "</disposition><dkim>" + r.dkim +
         "</dkim><spf>" + r.spf + "</spf></policy_evaluated></row></record>";
  }
  return x + "</feedback>";
}

std::vector<Rec> many(size_t n) {
  std::vector<Rec> out(n);
  for (size_t i = 0; i < n; ++i) out[i].ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  return out;
}

// Tests count rows from zero, so they rely on each fixture instance starting with an empty
// dmarc_reports.
class DMARCRepoTest : public ::testing::Test {
 protected:
  int64_t count(std::string_view sql) {
    auto r = db.Pool()->QueryRow(ctx, sql);
    if (!r) throw std::runtime_error(r.error().Text());
    return r->Int64(0);
  }
  void exec(std::string_view sql) {
    auto r = db.Pool()->Exec(ctx, sql);
    if (!r) throw std::runtime_error(r.error().Text());
  }
  // Ingest reports both an error and how many rows were stored, rather than a plain success or
  // failure. This helper throws on any error and returns the count.
  int64_t ingestOK(std::string_view body) {
    auto res = repo->Ingest(ctx, body);
    if (res.Err) throw std::runtime_error(res.Err->Text());
    return res.Stored;
  }
  // A domain of "" and a limit of 0 are the defaults. ListLimitsAndDomainFilter shows that a limit
  // of 0 yields 200 rows.
  std::vector<Record> list(std::string_view domain = "", int64_t limit = 0) {
    auto r = repo->List(ctx, domain, limit);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }
  dmarc::Stats stats() {
    auto s = repo->Stats(ctx);
    if (!s) throw std::runtime_error(s.error().Text());
    return *s;
  }
  // A record's JSON with id and created_at replaced by marks.
  static std::string masked(const Record& r) {
    // id and created_at differ on every run. Replacing all their occurrences with @ lets whole
    // records be compared as JSON text.
    std::string s = json::Encode(r);
    s = std::regex_replace(s, std::regex(R"re("id":\d+)re"), R"("id":@)");
    return std::regex_replace(s, std::regex(R"re("created_at":"[^"]+")re"), R"("created_at":@)");
  }

  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  // Members are initialized in declaration order, so db must stay declared before repo, which is
  // built from db.Pool().
  std::shared_ptr<PGRepo> repo = New(db.Pool());
};

TEST_F(DMARCRepoTest, StoresOneRowPerRecordAndListsThemNewestFirst) {
  EXPECT_EQ(ingestOK(fixture("basic.xml")), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmarc_reports"), 3);
  // The parsed begin time is stored as a timestamp, so all three rows match the same UTC instant.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmarc_reports WHERE date_range_begin = '2023-11-14 22:13:20+00'"), 3);

  auto rows = list();
  ASSERT_EQ(rows.size(), 3u);
  // Newest first: the last record of the document comes first.
  EXPECT_EQ(masked(rows[0]),
            R"({"id":@,"report_id":"rcv-2023-11-14-0001","org_name":"mail.receiver.example",)"
            R"("reporter_email":"dmarc-reports@receiver.example","domain":"example.com",)"
            R"("date_range_begin":"2023-11-14T22:13:20Z","date_range_end":"2023-11-15T22:13:19Z",)"
            R"("source_ip":"2001:db8::25","count":5,"disposition":"quarantine","dkim_result":"fail",)"
            R"("spf_result":"fail","dkim_domain":"example.com","spf_domain":"example.com",)"
            R"("policy_published":"quarantine","created_at":@})");
  EXPECT_EQ(rows[1].SourceIP, "198.51.100.7");
  EXPECT_EQ(rows[1].Disposition, "none");  // empty in the report
  EXPECT_EQ(rows[2].DKIMDomain, "example.com");  // first of two dkim results
  // Later inserts get larger ids. Newest first means the last record of the document is listed
  // first.
  EXPECT_GT(rows[0].ID, rows[2].ID);
  EXPECT_FALSE(rows[0].CreatedAt.IsZero());
}

TEST_F(DMARCRepoTest, PackedFormsStoreTheSameRows) {
  const std::string xml = fixture("basic.xml");
  ASSERT_EQ(ingestOK(Gzip(xml)), 3);
  // The same report is ingested twice without being rejected. The ZIP copy is newer, so rows 0 to
  // 2 are its rows and rows 3 to 5 come from the gzip copy, compared pair by pair.
  ASSERT_EQ(ingestOK(Zip({{"notes.txt", "see report"}, {"receiver!example.com!1700000000.XML", xml}})), 3);
  auto rows = list();
  ASSERT_EQ(rows.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    auto a = masked(rows[i]), b = masked(rows[i + 3]);
    EXPECT_EQ(a, b);
  }
}

TEST_F(DMARCRepoTest, DateRangeValuesAsStored) {
  // "soon" is not an epoch, so the zero time is stored and shows as 0001-01-01.
  ASSERT_EQ(ingestOK(report("letters", "example.com", {Rec{}}, "soon")), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmarc_reports WHERE date_range_begin = '0001-01-01 00:00:00+00'"), 1);
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::Encode(rows[0].DateRangeBegin), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(json::Encode(rows[0].DateRangeEnd), R"("2023-11-15T22:13:20Z")");

  // A row without a date range (written by hand) lists the epoch.
  exec("INSERT INTO dmarc_reports (report_id, domain) VALUES ('bare', 'example.com')");
  rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::Encode(rows[0].DateRangeBegin), R"("1970-01-01T00:00:00Z")");
  EXPECT_EQ(json::Encode(rows[0].DateRangeEnd), R"("1970-01-01T00:00:00Z")");
}

TEST_F(DMARCRepoTest, ParseErrorsStoreNothing) {
  auto recs = many(5);
  recs[3].count = "lots";
  // Each body fails before any insert. Even the bad-count report, whose first three records are
  // valid, stores nothing.
  for (const std::string& body : {report("bad-count", "example.com", recs), report("", "example.com", recs),
                                  std::string("x"), Gzip("<feedback>")}) {
    auto res = repo->Ingest(ctx, body);
    ASSERT_TRUE(res.Err);
    EXPECT_TRUE(res.Err->Is(kParseError)) << res.Err->Text();
    EXPECT_EQ(res.Stored, 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmarc_reports"), 0);
}

TEST_F(DMARCRepoTest, ReportWithoutRecordsSucceedsWithZero) {
  // A report with no records is not an error; it simply stores zero rows.
  auto res = repo->Ingest(ctx, report("empty", "example.com", {}));
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(res.Stored, 0);
}

// A row the database refuses ends the intake there: the rows before it stay,
// nothing after it is written, and the error is not a parse error.
TEST_F(DMARCRepoTest, DatabaseErrorAtRowNStopsThere) {
  auto recs = many(6);
  // 3000000000 is above the integer column's maximum of 2147483647. The value parses, so only the
  // third insert fails.
  recs[2].count = "3000000000";  // fits the report, not the INT column
  auto res = repo->Ingest(ctx, report("overflow", "example.com", recs));
  ASSERT_TRUE(res.Err);
  EXPECT_FALSE(res.Err->Is(kParseError));
  EXPECT_EQ(res.Err->Text(),
            "insert record: ERROR: value \"3000000000\" is out of range for type integer (SQLSTATE 22003)");
  // Stored counts the rows written before the failure. Here those are records 0 and 1, which stay
  // in the table.
  EXPECT_EQ(res.Stored, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmarc_reports"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmarc_reports WHERE source_ip IN ('10.0.0.0', '10.0.0.1')"), 2);
}

TEST_F(DMARCRepoTest, DatabaseErrorPastTheFirstBatch) {
  exec(R"(CREATE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS $$
          BEGIN
            IF NEW.source_ip = '10.0.6.163' THEN RAISE EXCEPTION 'row refused by test trigger'; END IF;
            RETURN NEW;
          END $$)");
  // The trigger makes the database refuse one chosen row while every other row inserts normally.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON dmarc_reports FOR EACH ROW EXECUTE FUNCTION refuse_row()");
  // 10.0.6.163 is record 1700 (index 1699), in the second pipeline.
  auto res = repo->Ingest(ctx, report("trigger", "example.com", many(2500)));
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->Text(), "insert record: ERROR: row refused by test trigger (SQLSTATE P0001)");
  EXPECT_EQ(res.Stored, 1699);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmarc_reports"), 1699);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmarc_reports WHERE source_ip = '10.0.6.162'"), 1);

  // Failing at row 1 stores nothing.
  auto first = repo->Ingest(ctx, report("trigger-1", "example.com", {Rec{.ip = "10.0.6.163"}}));
  ASSERT_TRUE(first.Err);
  EXPECT_EQ(first.Stored, 0);
}

TEST_F(DMARCRepoTest, ListLimitsAndDomainFilter) {
  ASSERT_EQ(ingestOK(report("big", "example.com", many(600))), 600);
  ASSERT_EQ(ingestOK(report("other", "Other.Example", many(3))), 3);
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Limits of 0, negative values or values above 500 fall back to 200. Limits from 1 to 500 are
  // honoured.
  for (const auto& c : std::vector<Case>{{0, 200}, {-5, 200}, {501, 200}, {1, 1}, {500, 500}, {200, 200}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(list("", c.limit).size(), c.want);
  }
  // The filter is trimmed and lower-cased, and the stored domain was lower-cased from
  // "Other.Example". So the differently cased, padded filter still matches.
  auto other = list("  OTHER.example \t", 500);
  ASSERT_EQ(other.size(), 3u);
  for (const auto& r : other) EXPECT_EQ(r.Domain, "other.example");
  EXPECT_EQ(list("example.com", 500).size(), 500u);
  EXPECT_EQ(list("", 3).front().ReportID, "other");  // newest first
  EXPECT_TRUE(list("nobody.example").empty());
  // An empty list encodes as [], whereas Stats with no data encodes by_domain as null.
  EXPECT_EQ((json::Object{{"records", list("nobody.example")}}.Encode()), R"({"records":[]})");
}

TEST_F(DMARCRepoTest, StatsSumsWithExactCase) {
  const Rec small{.count = "1", .disposition = "quarantine", .dkim = "fail", .spf = "fail"};
  auto empty = stats();
  // The expected JSON fixes the field order and the null by_domain of an empty table.
  EXPECT_EQ(json::Encode(empty), R"({"total_reports":0,"total_mails":0,"by_domain":null})");

  ASSERT_EQ(ingestOK(report("r1", "example.com",
                            {
                                {.count = "10", .disposition = "none", .dkim = "pass", .spf = "pass"},
                                {.count = "20", .disposition = "quarantine", .dkim = "fail", .spf = "pass"},
                                {.count = "40", .disposition = "reject", .dkim = "PASS", .spf = "fail"},
                                {.count = "80", .disposition = "Reject", .dkim = "pass", .spf = "fail"},
                                {.count = "160", .disposition = "", .dkim = "", .spf = ""},
                            })),
            5);
  ASSERT_EQ(ingestOK(report("r2", "small.example", {small})), 1);
  auto s = stats();
  // Only exact lower-case values count. pass is 110 = 10 + 20 + 80: rows with dkim or spf equal to
  // "pass", while "PASS" does not count. fail is the rest: 40 + 160 = 200. reject is only the
  // lower-case row (40), and the empty disposition is in neither quarantine nor reject.
  EXPECT_EQ(json::Encode(s),
            R"({"total_reports":2,"total_mails":311,"by_domain":[)"
            R"({"domain":"example.com","total_mails":310,"pass":110,"fail":200,"quarantine":20,"reject":40},)"
            R"({"domain":"small.example","total_mails":1,"pass":0,"fail":1,"quarantine":1,"reject":0}]})");

  // The same report again doubles its rows and counts; the report counts once.
  ASSERT_EQ(ingestOK(report("r2", "small.example", {small})), 1);
  s = stats();
  // total_reports counts distinct report ids, so ingesting r2 again still gives 2, while its mails
  // and quarantine counts double.
  EXPECT_EQ(s.TotalReports, 2);
  EXPECT_EQ(s.TotalMails, 312);
  ASSERT_TRUE(s.ByDomain);
  EXPECT_EQ((*s.ByDomain)[1].TotalMails, 2);
  EXPECT_EQ((*s.ByDomain)[1].Quarantine, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmarc_reports WHERE report_id = 'r2'"), 2);
}

TEST_F(DMARCRepoTest, StatsKeepsTheTwentyLargestDomains) {
  // Domain i has i+1 mails: d24 is largest, d00..d04 fall off.
  int64_t want = 0;
  for (int i = 0; i < 25; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d.example", i);
    ASSERT_EQ(ingestOK(report(std::string("rep-") + name, name, {{.count = std::to_string(i + 1)}})), 1);
    if (i >= 5) want += i + 1;
  }
  // Domains are ordered by mail count, largest first, and only twenty are kept. TotalMails sums
  // only the kept domains, 6 through 25, while TotalReports still counts all 25.
  auto s = stats();
  EXPECT_EQ(s.TotalReports, 25);
  ASSERT_TRUE(s.ByDomain);
  ASSERT_EQ(s.ByDomain->size(), 20u);
  EXPECT_EQ(s.ByDomain->front().Domain, "d24.example");
  EXPECT_EQ(s.ByDomain->back().Domain, "d05.example");
  EXPECT_EQ(s.TotalMails, want);  // 6 + ... + 25 = 310, not 325
  EXPECT_EQ(want, 310);
  for (const auto& d : *s.ByDomain) EXPECT_EQ(d.Pass + d.Fail, d.TotalMails);
}

}  // namespace
}  // namespace orvane::dmarc
