// The /api/v1/dmarc endpoints through a real server, database and audit log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/handlers/dmarc.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/dmarc/repo.hpp"
#include "tests/services/dmarc/archive.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/paths.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;

// Reads a fixture from the source tree as bytes, so gzip and zip data survive unchanged. It throws
// naming the file when it is missing.
std::string dmarcFixture(const std::string& name) {
  std::ifstream f(orvane::testing::SourceDir() + "/tests/services/dmarc/fixtures/" + name, std::ios::binary);
  if (!f) throw std::runtime_error("missing fixture " + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Builds a minimal feedback document with the given number of records, source IPs 10.1.0.(i %
// 250). Every count is "2" except record index 2, the third, which takes count. With 4 records and
// count "many", the parser fails on "record 3".
std::string dmarcReport(const std::string& id, const std::string& domain, int records,
                        const std::string& count = "2") {
  std::string x = "<feedback><report_metadata><report_id>" + id +
                  "</report_id></report_metadata><policy_published><domain>" + domain +
                  "</domain></policy_published>";
  for (int i = 0; i < records; ++i) {
    x += "<record><row><source_ip>10.1.0." + std::to_string(i % 250) + "</source_ip><count>" +
         (i == 2 ? count : "2") +
         "</count><policy_evaluated><disposition>reject</disposition><dkim>fail</dkim><spf>pass</spf>"
         "</policy_evaluated></row></record>";
  }
  return x + "</feedback>";
}

// Each test serves a DMARCHandler over the real DMARC repository and audit log on a fresh
// database.
class DMARCHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_unique<DMARCHandler>(dmarc::New(db.Pool()), audit::New(db.Pool()));
    auto api = engine.Sub("/api/v1");
    handler->Register(api);
    server = std::make_unique<orvane::testing::LiveServer>(engine);
    server->Start();
  }
  void TearDown() override { server->Stop(); }

  // The default content type is octet-stream, and the tests show ingest accepts any type, gzip,
  // plain XML and text alike.
  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& contentType = "application/octet-stream") {
    return server->Call(ctx, method, target, body,
                        {{"Content-Type", body.empty() ? "" : contentType}, {"X-Actor", "admin@example.org"}});
  }
  // Runs a single-value query and returns it as an integer, throwing with the database error.
  int64_t count(std::string_view sql) {
    auto r = db.Pool()->QueryRow(ctx, sql);
    if (!r) throw std::runtime_error(r.error().Text());
    return r->Int64(0);
  }
  // Records with id and created_at replaced by marks.
  static std::string masked(std::string body) {
    // created_at is masked only when it is a UTC time ending in Z; any other form stays in the
    // body and fails the exact comparison.
    body = std::regex_replace(body, std::regex(R"re("id":\d+)re"), R"("id":@)");
    return std::regex_replace(body, std::regex(R"re("created_at":"\d{4}-\d\d-\d\dT[0-9:.]+Z")re"),
                              R"("created_at":@)");
  }

  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  http::Engine engine;
  std::unique_ptr<DMARCHandler> handler;
  std::unique_ptr<orvane::testing::LiveServer> server;
};

// A gzip of basic.xml stores its 3 records and writes one audit entry, with the stored count as
// subject and detail.
TEST_F(DMARCHandlerTest, IngestAnswers202AndAudits) {
  auto res = call("POST", "/api/v1/dmarc/ingest", orvane::testing::dmarc::Gzip(dmarcFixture("basic.xml")),
                  "application/gzip");
  ASSERT_EQ(res.Status, 202) << res.Body;
  EXPECT_EQ(res.Header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.Body, R"({"records_stored":3})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmarc_reports"), 3);

  auto a = db.Pool()->QueryRow(ctx, "SELECT actor, action, subject, detail::text FROM audit_log");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Text(0), "admin@example.org");
  EXPECT_EQ(a->Text(1), "dmarc.ingest");
  EXPECT_EQ(a->Text(2), "3");
  EXPECT_EQ(a->Text(3), R"({"records": 3})");

  // Any content type, and a report without records.
  auto none = call("POST", "/api/v1/dmarc/ingest", dmarcReport("empty", "example.com", 0), "text/plain");
  EXPECT_EQ(none.Status, 202);
  EXPECT_EQ(none.Body, R"({"records_stored":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE subject = '0'"), 1);
}

TEST_F(DMARCHandlerTest, IngestFailures) {
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  // Every parse or store failure reports how many records were stored. Only the empty body answers
  // the error alone.
  const std::vector<Case> cases = {
      {"empty body", "", 400, R"({"error":"empty body"})"},
      {"one byte", "<", 400, R"({"error":"dmarc: parse error: empty input","records_stored":0})"},
      {"damaged gzip", std::string("\x1f\x8b\x08\x00garbage", 11), 400,
       R"({"error":"dmarc: parse error: gzip: unexpected EOF","records_stored":0})"},
      {"zip without xml", orvane::testing::dmarc::Zip({{"report.csv", "a,b"}}), 400,
       R"({"error":"dmarc: parse error: zip contains no .xml entry","records_stored":0})"},
      {"wrong root", "<html><body/></html>", 400,
       R"({"error":"dmarc: parse error: expected element type \u003cfeedback\u003e but have \u003chtml\u003e","records_stored":0})"},
      {"missing report id", "<feedback><policy_published><domain>x.example</domain></policy_published></feedback>",
       400, R"({"error":"dmarc: parse error: missing report_metadata or policy_published","records_stored":0})"},
      {"count not an integer", dmarcReport("r", "example.com", 4, "many"), 400,
       R"({"error":"dmarc: parse error: record 3: count \"many\" is not an integer","records_stored":0})"},
      {"row 3 refused by the database", dmarcReport("r", "example.com", 4, "2147483648"), 500,
       R"j({"error":"insert record: ERROR: value \"2147483648\" is out of range for type integer (SQLSTATE 22003)",)j"
       R"j("records_stored":2})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call("POST", "/api/v1/dmarc/ingest", c.body);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Body, c.answer);
  }
  // Only the two rows before the refused one; no audit entry for failures.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmarc_reports"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(DMARCHandlerTest, BodiesAboveSixteenMiBAreRefused) {
  std::string xml = dmarcReport("big", "example.com", 1);
  // Pads with spaces after the closing tag up to exactly kMaxReportBytes. A body of exactly the
  // limit is accepted; one byte more gets 413 and stores nothing.
  std::string exact = xml + std::string(dmarc::kMaxReportBytes - xml.size(), ' ');
  auto ok = call("POST", "/api/v1/dmarc/ingest", exact);
  EXPECT_EQ(ok.Status, 202) << ok.Body.substr(0, 200);
  EXPECT_EQ(ok.Body, R"({"records_stored":1})");
  auto tooBig = call("POST", "/api/v1/dmarc/ingest", exact + " ");
  EXPECT_EQ(tooBig.Status, 413);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dmarc_reports"), 1);
}

TEST_F(DMARCHandlerTest, ListAnswersRecordsWithLimitAndDomain) {
  auto empty = call("GET", "/api/v1/dmarc/reports");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, R"({"records":[]})");

  // 520 records, more than the largest limit of 500, so clamping is visible below.
  ASSERT_EQ(call("POST", "/api/v1/dmarc/ingest", dmarcReport("many", "bulk.example", 520)).Status, 202);
  ASSERT_EQ(call("POST", "/api/v1/dmarc/ingest", dmarcFixture("dmarc2_prefixed.xml")).Status, 202);

  auto one = call("GET", "/api/v1/dmarc/reports?limit=1");
  ASSERT_EQ(one.Status, 200);
  EXPECT_EQ(masked(one.Body),
            R"({"records":[{"id":@,"report_id":"ns-prefixed-1","org_name":"Receiver \u0026 Co",)"
            R"("reporter_email":"reports@receiver.example","domain":"example.net",)"
            R"("date_range_begin":"2023-11-14T22:13:20Z","date_range_end":"2023-11-15T22:13:20Z",)"
            R"("source_ip":"203.0.113.5","count":7,"disposition":"reject","dkim_result":"fail",)"
            R"("spf_result":"fail","dkim_domain":"example.net","spf_domain":"mx.example.net",)"
            R"("policy_published":"reject","created_at":@}]})");

  // Counts the records in a listing by counting "report_id" keys.
  auto rows = [&](const std::string& query) {
    auto res = call("GET", "/api/v1/dmarc/reports" + query);
    EXPECT_EQ(res.Status, 200);
    size_t n = 0;
    for (size_t at = res.Body.find("\"report_id\""); at != std::string::npos; at = res.Body.find("\"report_id\"", at + 1)) ++n;
    return n;
  };
  struct Case {
    std::string query;
    size_t want;
  };
  // 0, above 500, non-numeric or empty limits fall back to 200. "%2B3" decodes to "+3", which
  // reads as 3. The domain filter is trimmed and case-insensitive: " Example.NET " finds the one
  // example.net record.
  const std::vector<Case> cases = {
      {"", 200},         {"?limit=0", 200},    {"?limit=501", 200}, {"?limit=abc", 200},
      {"?limit=", 200},  {"?limit=500", 500},  {"?limit=2", 2},     {"?limit=%2B3", 3},
      {"?domain=%20Example.NET%20&limit=500", 1}, {"?domain=bulk.example&limit=500", 500},
      {"?domain=nobody.example", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(rows(c.query), c.want);
  }
}

TEST_F(DMARCHandlerTest, StatsAnswersTheSummaryObject) {
  auto empty = call("GET", "/api/v1/dmarc/stats");
  EXPECT_EQ(empty.Status, 200);
  // With no reports, by_domain is null rather than an empty array.
  EXPECT_EQ(empty.Body, R"({"total_reports":0,"total_mails":0,"by_domain":null})");

  const std::string body = dmarcReport("twice", "Twice.Example", 3);
  ASSERT_EQ(call("POST", "/api/v1/dmarc/ingest", body).Status, 202);
  ASSERT_EQ(call("POST", "/api/v1/dmarc/ingest", body).Status, 202);
  auto s = call("GET", "/api/v1/dmarc/stats");
  EXPECT_EQ(s.Status, 200);
  // The same report ingested twice counts as one report but 12 mails: 3 records of count 2, stored
  // twice. The domain is lowercased, and all 12 mails count as pass and as reject.
  EXPECT_EQ(s.Body, R"({"total_reports":1,"total_mails":12,"by_domain":[)"
                    R"({"domain":"twice.example","total_mails":12,"pass":12,"fail":0,"quarantine":0,"reject":12}]})");
}

TEST_F(DMARCHandlerTest, DatabaseErrorsAnswer500WithTheirText) {
  // Without its table, every endpoint answers 500 carrying the database error text, and ingest
  // also reports records_stored 0.
  ASSERT_TRUE(db.Pool()->Exec(ctx, "DROP TABLE dmarc_reports"));
  for (const std::string path : {"/api/v1/dmarc/reports", "/api/v1/dmarc/stats"}) {
    auto res = call("GET", path);
    EXPECT_EQ(res.Status, 500) << path;
    EXPECT_NE(res.Body.find(R"({"error":"ERROR: relation \"dmarc_reports\" does not exist)"), std::string::npos)
        << res.Body;
  }
  auto res = call("POST", "/api/v1/dmarc/ingest", dmarcReport("r", "example.com", 2));
  EXPECT_EQ(res.Status, 500);
  EXPECT_NE(res.Body.find(R"("error":"insert record: ERROR: relation \"dmarc_reports\" does not exist)"),
            std::string::npos)
      << res.Body;
  EXPECT_NE(res.Body.find(R"("records_stored":0})"), std::string::npos) << res.Body;
}

}  // namespace
}  // namespace orvane::handlers
