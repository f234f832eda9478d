// The console's list searches (filters and keyset paging) of /api/v1/quarantine,
// /api/v1/dmarc/reports and /api/v1/audit-log, and GET
// /api/v1/quarantine/:id/headers, through a real server and database.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/handlers/audit.hpp"
#include "internal/handlers/dmarc.hpp"
#include "internal/handlers/paging.hpp"
#include "internal/handlers/quarantine.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/dmarc/repo.hpp"
#include "internal/services/quarantine/headers.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
namespace crypto = platform::crypto;
namespace json = platform::json;

// Encodes the way the cursor texts below are carried: URL-safe base64 without '=' padding; the
// hostile cases wrap hand-made cursor texts with it.
std::string b64url(std::string_view s) {
  return crypto::Base64Encode(s, crypto::Alphabet::URL, crypto::Padding::Without);
}

// A real database, a temporary folder for quarantine files, and the quarantine, DMARC and audit
// handlers on one engine under /api/v1, served by a live server.
class AdminListsTest : public ::testing::Test {
 public:
  // The handlers are registered on the engine before the server starts, so every route exists by
  // the first request.
  void SetUp() override {
    blobDir = tmp / "quarantine";
    repo = quarantine::New(db.Pool(), blobDir, "local");
    quarantineH = std::make_unique<QuarantineHandler>(repo, nullptr);
    dmarcH = std::make_unique<DMARCHandler>(dmarc::New(db.Pool()), nullptr);
    auditH = std::make_unique<AuditHandler>(audit::New(db.Pool()));
    auto api = engine.Sub("/api/v1");
    quarantineH->Register(api);
    dmarcH->Register(api);
    auditH->Register(api);
    server = std::make_unique<orvane::testing::LiveServer>(engine);
    server->Start();
  }
  void TearDown() override { server->Stop(); }

  // Throws only when no answer arrives; any HTTP status is handed back for the caller to check.
  http::ClientResponse get(const std::string& target) {
    http::ClientRequest r;
    r.URL = server->URL() + target;
    auto res = http::Client().Do(Context::WithTimeout(ctx, 60s), r);
    if (!res) throw std::runtime_error(res.error().Text());
    return *res;
  }
  // A status other than the expected one is recorded as a failure, but the body is still parsed so
  // the test can go on.
  json::Value getJSON(const std::string& target, int status = 200) {
    auto res = get(target);
    EXPECT_EQ(res.Status, status) << target << ": " << res.Body;
    auto v = json::Parse(res.Body);
    if (!v) throw std::runtime_error(v.error().Text() + ": " + res.Body);
    return *v;
  }
  void exec(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->Exec(ctx, sql, args);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Takes the first column of each row as an int64; also used for single counts, as in ids("SELECT
  // count(*) ...")[0].
  std::vector<int64_t> ids(std::string_view sql) {
    auto rows = db.Pool()->Query(ctx, sql);
    if (!rows) throw std::runtime_error(rows.error().Text());
    std::vector<int64_t> out;
    for (auto r : *rows) out.push_back(r.Int64(0));
    return out;
  }
  // Follows "next" from the first page; the ids of every page in order.
  // Fails when a page repeats an id.
  std::vector<int64_t> walk(const std::string& path, const std::string& key, std::string query,
                            size_t* pages = nullptr) {
    std::vector<int64_t> out;
    std::set<int64_t> seen;
    std::string before;
    for (size_t n = 1;; ++n) {
      // The first request sends an empty "before=", which asks for the paged form from the top;
      // each later one sends the previous page's "next".
      auto v = getJSON(path + "?" + query + "&before=" + before);
      for (const auto& item : v.Find(key)->Items()) {
        // Ids are collected in page order so the whole walk can be compared with one ordered SQL
        // query.
        int64_t id = *item.Find("id")->AsInt64();
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
        out.push_back(id);
      }
      const json::Value* next = v.Find("next");
      // A page without "next" is the last; pages counts it too, so 77 rows at limit 7 give 11.
      if (next == nullptr) {
        if (pages) *pages = n;
        return out;
      }
      before = next->AsString();
      // Stops a cursor that never reaches a last page instead of looping forever.
      if (n > 10000) throw std::runtime_error("no last page");
    }
  }

  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  orvane::testing::TempDir tmp{"orvane-lists"};
  // The folder the quarantine repo keeps its files in; the headers test builds expected error
  // paths from it.
  std::string blobDir;
  std::shared_ptr<quarantine::PGRepo> repo;
  http::Engine engine;
  std::unique_ptr<QuarantineHandler> quarantineH;
  std::unique_ptr<DMARCHandler> dmarcH;
  std::unique_ptr<AuditHandler> auditH;
  std::unique_ptr<orvane::testing::LiveServer> server;
};

// 60 rows at one time stamp and 15 around it; a few with texts to find.
void seedQuarantine(AdminListsTest& t) {
  // 60 rows share one received_at to the microsecond; every third (g = 3, 6, ..., 60) is released,
  // so 20 released and 40 quarantined.
  t.exec("INSERT INTO quarantine_messages (blob_id, sender, recipient, subject, node_id, status, received_at) "
         "SELECT 'same-' || g, 'bulk@example.net', 'user@example.org', 'bulk ' || g, 'local', "
         "CASE WHEN g % 3 = 0 THEN 'released' ELSE 'quarantined' END, '2025-05-01T10:00:00.123456Z' "
         "FROM generate_series(1, 60) g");
  // g runs 1..15 without 8, so 14 rows lie 7 hours before to 7 hours after the bulk time stamp,
  // none on it; their subject is NULL.
  t.exec("INSERT INTO quarantine_messages (blob_id, sender, recipient, subject, node_id, received_at) "
         "SELECT 'spread-' || g, 'other@example.net', 'user@example.org', NULL, 'local', "
         "'2025-05-01T10:00:00.123456Z'::timestamptz + (g - 8) * interval '1 hour' "
         "FROM generate_series(1, 15) g WHERE g <> 8");
  // Three rows whose texts hold LIKE wildcards ("%", "_"), a backslash and a quote; with the 74
  // above the table has 77 rows.
  t.exec("INSERT INTO quarantine_messages (blob_id, sender, recipient, subject, node_id, status, received_at) VALUES "
         "('find-1', 'Alice@Shop.example', 'boss@example.org', 'Invoice 100% paid', 'local', 'discarded', "
         "'2025-04-01T00:00:00Z'), "
         "('find-2', 'x@y', 'Mixed_Case@Example.org', 'a_b c\\d', 'local', 'quarantined', '2025-04-02T00:00:00Z'), "
         "('find-3', 'x@y', 'z@y', 'it''s 100 percent; DROP TABLE x; --', 'local', 'quarantined', "
         "'2025-04-03T00:00:00Z')");
}

TEST_F(AdminListsTest, QuarantineWithoutNewParametersAnswersAsBefore) {
  seedQuarantine(*this);
  // The plain list: no "next", the same messages in the same order as the
  // first page of the search form.
  for (std::string limit : {"", "limit=7", "limit=abc"}) {
    SCOPED_TRACE(limit);
    // The request without any paging parameter is the form the test calls plain.
    auto plain = get("/api/v1/quarantine?" + limit);
    ASSERT_EQ(plain.Status, 200);
    EXPECT_EQ(plain.Body.find("\"next\""), std::string::npos);
    auto paged = getJSON("/api/v1/quarantine?" + limit + "&before=");
    // Only limit=7 leaves rows over; the empty and the unparsable limit give pages of 100, which
    // hold all 77.
    EXPECT_EQ(paged.Find("next") != nullptr, limit == "limit=7");
    // The plain body must equal the paged body without "next", byte for byte.
    EXPECT_EQ(plain.Body, R"({"messages":)" + paged.Find("messages")->Encode() + "}");
  }
}

TEST_F(AdminListsTest, QuarantinePagingAcrossEqualTimeStamps) {
  seedQuarantine(*this);
  // Ties on received_at are broken by id, the order every page walk below must follow.
  const auto all = ids("SELECT id FROM quarantine_messages ORDER BY received_at DESC, id DESC");
  ASSERT_EQ(all.size(), 77u);
  // Limit 60 equals the size of the equal-time group, yet the first page holds the 7 later rows
  // and only 53 of the group, so the cursor must split the group.
  for (int limit : {1, 7, 60, 100}) {
    SCOPED_TRACE(limit);
    size_t pages = 0;
    EXPECT_EQ(walk("/api/v1/quarantine", "messages", "limit=" + std::to_string(limit), &pages), all);
    // Page count is ceil(77 / limit): 77 for 1, 11 for 7, 2 for 60, 1 for 100.
    EXPECT_EQ(pages, (all.size() + limit - 1) / limit);
  }
  // With a filter the cursor keeps to the filtered rows.
  EXPECT_EQ(walk("/api/v1/quarantine", "messages", "limit=4&status=released&q=BULK"),
            ids("SELECT id FROM quarantine_messages WHERE status = 'released' "
                "ORDER BY received_at DESC, id DESC"));
}

// Each query is compared with the same rows picked by a SQL condition, so matching rules (case,
// literal wildcards, bounds) are checked against the database itself.
TEST_F(AdminListsTest, QuarantineFilters) {
  seedQuarantine(*this);
  struct Case {
    std::string query;
    std::string where;  // the rows it must answer, newest first
  };
  // The released rows are all bulk rows, so the first SQL condition below matches the filtered
  // walk; since is inclusive and until exclusive, and one microsecond past the bulk stamp drops
  // all 60 bulk rows.
  const std::vector<Case> cases = {
      {"q=shop.EXAMPLE", "blob_id = 'find-1'"},               // sender, any case
      {"q=mixed_case@", "blob_id = 'find-2'"},                // recipient; "_" is itself
      {"q=100%25", "blob_id = 'find-1'"},                      // "%" is itself
      {"q=_b", "blob_id = 'find-2'"},
      {"q=c%5Cd", "blob_id = 'find-2'"},                       // a backslash
      {"q=%5C", "blob_id = 'find-2'"},
      {"q=%25", "blob_id = 'find-1'"},
      {"q=it%27s%20100%20percent%3B%20DROP%20TABLE%20x%3B%20--", "blob_id = 'find-3'"},
      {"q=%27%20OR%20%271%27%3D%271", "false"},
      {"q=%E2%82%AC", "false"},                                // valid UTF-8, no match
      {"q=", "true"},
      {"status=discarded", "status = 'discarded'"},
      {"status=released&q=bulk%203", "status = 'released' AND subject LIKE 'bulk 3%'"},
      {"since=2025-05-01T10:00:00.123456Z", "received_at >= '2025-05-01T10:00:00.123456Z'"},
      {"since=2025-05-01T10:00:00.123457Z", "received_at > '2025-05-01T10:00:00.123456Z'"},
      {"until=2025-05-01T10:00:00.123456Z", "received_at < '2025-05-01T10:00:00.123456Z'"},
      {"since=2025-05-01T12:00:00%2B02:00&until=2025-05-01T14:00:00Z",
       "received_at >= '2025-05-01T10:00:00Z' AND received_at < '2025-05-01T14:00:00Z'"},
      {"since=2025-04-02T00:00:00Z&until=2025-04-03T00:00:00Z&q=y", "blob_id = 'find-2'"},
      {"since=2030-01-01T00:00:00Z", "false"},
      {"until=0001-01-01T00:00:00Z", "false"},
      {"limit=99999999999999999999&q=bulk", "sender = 'bulk@example.net'"},  // the limit falls back to 100
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // getJSON also expects status 200, so every case here must be accepted as valid.
    auto v = getJSON("/api/v1/quarantine?" + c.query);
    std::vector<int64_t> got;
    for (const auto& m : v.Find("messages")->Items()) got.push_back(*m.Find("id")->AsInt64());
    // LIMIT 100 matches the page size the unparsable or absent limit falls back to.
    auto want = ids("SELECT id FROM quarantine_messages WHERE " + c.where +
                    " ORDER BY received_at DESC, id DESC LIMIT 100");
    EXPECT_EQ(got, want);
    EXPECT_EQ(v.Find("next"), nullptr);  // at most 77 rows, 100 a page
  }
  // The table is still there.
  EXPECT_EQ(ids("SELECT count(*) FROM quarantine_messages")[0], 77);
}

// The overview's counts: by status, within [since, until), checked against
// the same count done by SQL.
TEST_F(AdminListsTest, QuarantineStatsCountByStatusInTheRange) {
  // Uses the same seeded rows, so the bulk time stamp again separates the cases.
  seedQuarantine(*this);
  struct Case {
    std::string query, where;
  };
  const std::vector<Case> cases = {
      {"", "true"},
      {"?since=2025-05-01T10:00:00.123456Z", "received_at >= '2025-05-01T10:00:00.123456Z'"},
      {"?until=2025-05-01T10:00:00.123456Z", "received_at < '2025-05-01T10:00:00.123456Z'"},
      {"?since=2025-04-01T00:00:00Z&until=2025-04-03T00:00:00Z",
       "received_at >= '2025-04-01T00:00:00Z' AND received_at < '2025-04-03T00:00:00Z'"},
      {"?since=2030-01-01T00:00:00Z", "false"},
  };
  // The answer's total is checked against the sum of the three SQL counts, not against a separate
  // count of all rows.
  for (const auto& c : cases) {
    auto got = getJSON("/api/v1/quarantine/stats" + c.query);
    int64_t total = 0;
    for (const char* status : {"quarantined", "released", "discarded"}) {
      // The condition is bracketed so the status test applies to all of it.
      auto want = ids("SELECT count(*) FROM quarantine_messages WHERE status = '" + std::string(status) + "' AND (" +
                      c.where + ")");
      // A missing status field stops the test before the dereference on the next line.
      ASSERT_TRUE(got.Find(status)) << c.query;
      EXPECT_EQ(got.Find(status)->AsInt64(), want.at(0)) << c.query << " " << status;
      total += want.at(0);
    }
    EXPECT_EQ(got.Find("total")->AsInt64(), total) << c.query;
  }
  // A since that is not a time is refused here as in the list.
  EXPECT_EQ(get("/api/v1/quarantine/stats?since=yesterday").Status, 400);
}

// Every case must answer 400 with a JSON body whose "error" is exactly the expected text.
TEST_F(AdminListsTest, HostileValuesAnswer400) {
  // Same time and id as the good cursor but for the audit list; the quarantine list must still
  // refuse it.
  const std::string other = encodeCursor(kAuditCursor, {.At = platform::Time::Unix(1700000000), .ID = 5});
  const std::string good = encodeCursor(kQuarantineCursor, {.At = platform::Time::Unix(1700000000), .ID = 5});
  // Checks the good cursor decodes, so each refusal below comes from the one change made to it.
  ASSERT_TRUE(decodeCursor(kQuarantineCursor, good));
  const std::string kCursor = "invalid before: not a cursor of this list";
  struct Case {
    std::string path, query, error;
  };
  // The b64url texts each vary one part of a cursor text: a leading zero, a zero or negative id,
  // an extra field, numbers too large, a quote, a trailing newline.
  const std::vector<Case> cases = {
      {"/api/v1/quarantine", "before=garbage!", kCursor},
      {"/api/v1/quarantine", "before=" + other, kCursor},             // another list's cursor
      {"/api/v1/quarantine", "before=" + good + "A", kCursor},
      {"/api/v1/quarantine", "before=" + good + "%3D", kCursor},      // padding
      {"/api/v1/quarantine", "before=" + b64url("q|01700000000000000|5"), kCursor},  // not canonical
      {"/api/v1/quarantine", "before=" + b64url("q|1700000000000000|0"), kCursor},
      {"/api/v1/quarantine", "before=" + b64url("q|1700000000000000|-5"), kCursor},
      {"/api/v1/quarantine", "before=" + b64url("q|1700000000000000|5|x"), kCursor},
      {"/api/v1/quarantine", "before=" + b64url("q|99999999999999999999|5"), kCursor},
      {"/api/v1/quarantine", "before=" + b64url("q|9223372036854776|5"), kCursor},  // beyond what a time holds
      {"/api/v1/quarantine", "before=" + b64url("q|1700000000000000|9223372036854775808"), kCursor},
      {"/api/v1/quarantine", "before=" + b64url("q|1' OR '1'='1|5"), kCursor},
      {"/api/v1/quarantine", "before=" + b64url("q|1700000000000000|5\n"), kCursor},
      {"/api/v1/quarantine", "before=" + std::string(200, 'A'), kCursor},
      {"/api/v1/quarantine", "status=Quarantined", "invalid status: want quarantined, released or discarded"},
      {"/api/v1/quarantine", "status=%27%3B%20DROP%20TABLE%20quarantine_messages%3B%20--",
       "invalid status: want quarantined, released or discarded"},
      {"/api/v1/quarantine", "since=yesterday", "invalid since: not an RFC 3339 time"},
      {"/api/v1/quarantine", "since=2025-13-01T00:00:00Z", "invalid since: not an RFC 3339 time"},
      {"/api/v1/quarantine", "until=99999-01-01T00:00:00Z", "invalid until: not an RFC 3339 time"},
      {"/api/v1/quarantine", "until=9999-01-01T00:00:00Z", "invalid until: not an RFC 3339 time"},
      {"/api/v1/quarantine", "q=" + std::string(257, 'x'), "invalid q: longer than 256 bytes"},
      {"/api/v1/quarantine", "q=a%00b", "invalid q: not UTF-8 text without control characters"},
      {"/api/v1/quarantine", "q=%FF%FE", "invalid q: not UTF-8 text without control characters"},
      {"/api/v1/dmarc/reports", "before=" + good, kCursor},
      {"/api/v1/dmarc/reports", "since=2025-01-01", "invalid since: not an RFC 3339 time"},
      {"/api/v1/dmarc/reports", "before=&domain=%C0%80", "invalid domain: not UTF-8 text without control characters"},
      {"/api/v1/audit-log", "before=" + good, kCursor},
      {"/api/v1/audit-log", "actor=a%0Ab", "invalid actor: not UTF-8 text without control characters"},
      {"/api/v1/audit-log", "action=" + std::string(300, 'a'), "invalid action: longer than 256 bytes"},
      {"/api/v1/audit-log", "until=2025-01-01T00:00:00", "invalid until: not an RFC 3339 time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    auto res = get(c.path + "?" + c.query);
    EXPECT_EQ(res.Status, 400) << res.Body;
    auto v = json::Parse(res.Body);
    ASSERT_TRUE(v) << res.Body;
    ASSERT_NE(v->Find("error"), nullptr) << res.Body;
    EXPECT_EQ(v->Find("error")->AsString(), c.error);
  }
  // A cursor that is well formed but names no row still pages from there.
  auto far = getJSON("/api/v1/quarantine?before=" + good);
  // Nothing is seeded in this test, so a valid cursor gives 200 with an empty list.
  EXPECT_TRUE(far.Find("messages")->Items().empty());
}

TEST_F(AdminListsTest, DMARCFiltersAndPaging) {
  // 40 reports: even g for a.example, odd for b.example; g up to 10 has no period begin, later
  // ones begin g days after a base day; count is set to g so later SQL can name rows by it; all
  // share one created_at, so order rests on id.
  exec("INSERT INTO dmarc_reports (report_id, domain, date_range_begin, date_range_end, count, created_at) "
       "SELECT 'r' || g, CASE WHEN g % 2 = 0 THEN 'a.example' ELSE 'b.example' END, "
       "CASE WHEN g <= 10 THEN NULL ELSE '2025-01-01T00:00:00Z'::timestamptz + g * interval '1 day' END, "
       "NULL, g, '2025-06-01T00:00:00Z' FROM generate_series(1, 40) g");
  // Without the new parameters: as before, no "next".
  auto plain = get("/api/v1/dmarc/reports?domain=a.example&limit=3");
  ASSERT_EQ(plain.Status, 200);
  EXPECT_EQ(plain.Body.find("\"next\""), std::string::npos);
  auto first = getJSON("/api/v1/dmarc/reports?domain=a.example&limit=3&before=");
  // As for the quarantine, the plain answer equals the first paged answer without "next".
  EXPECT_EQ(plain.Body, R"({"records":)" + first.Find("records")->Encode() + "}");

  // The domain parameter is padded with spaces and differs in case yet matches a.example: 20 rows,
  // 7 pages of 3.
  EXPECT_EQ(walk("/api/v1/dmarc/reports", "records", "limit=3&domain=%20A.Example%20"),
            ids("SELECT id FROM dmarc_reports WHERE domain = 'a.example' ORDER BY created_at DESC, id DESC"));
  // All 40 rows, 8 pages of 5, across a created_at every row shares.
  EXPECT_EQ(walk("/api/v1/dmarc/reports", "records", "limit=5"),
            ids("SELECT id FROM dmarc_reports ORDER BY created_at DESC, id DESC"));
  // since/until bound the reported period; rows without one never match.
  EXPECT_EQ(walk("/api/v1/dmarc/reports", "records",
                 "limit=2&domain=b.example&since=2025-01-15T00:00:00Z&until=2025-01-30T00:00:00Z"),
            ids("SELECT id FROM dmarc_reports WHERE domain = 'b.example' AND count >= 14 AND count < 29 "
                "ORDER BY created_at DESC, id DESC"));
  // Only the 30 reports with a period (g above 10) match; the 10 without one are left out.
  EXPECT_EQ(walk("/api/v1/dmarc/reports", "records", "until=2030-01-01T00:00:00Z").size(), 30u);
}

TEST_F(AdminListsTest, AuditFiltersAndPaging) {
  // 80 entries: g % 4 picks the action and g % 4 == 0 the admin actor (20 rows); the first 50
  // share one time stamp, the rest lie g seconds after it.
  exec("INSERT INTO audit_log (actor, action, subject, created_at) "
       "SELECT CASE WHEN g % 4 = 0 THEN 'admin@example.org' ELSE 'system' END, "
       "(ARRAY['quarantine.store', 'quarantine.release', 'domain.create', 'quarantine_x.store'])[g % 4 + 1], "
       "'s' || g, CASE WHEN g <= 50 THEN '2025-02-02T02:02:02Z'::timestamptz "
       "ELSE '2025-02-02T02:02:02Z'::timestamptz + g * interval '1 second' END "
       "FROM generate_series(1, 80) g");
  auto plain = get("/api/v1/audit-log?limit=5");
  EXPECT_EQ(plain.Body.find("\"next\""), std::string::npos);
  // The plain body equals the paged one without "next".
  EXPECT_EQ(plain.Body, R"({"entries":)" + getJSON("/api/v1/audit-log?limit=5&before=").Find("entries")->Encode() + "}");

  struct Case {
    std::string query, where;
  };
  // An action ending in "." is a prefix; any other is exact, so "quarantine", "quarantine_" and
  // "%" match nothing; since one second after the shared stamp leaves rows 51 to 80, 30 in all.
  const std::vector<Case> cases = {
      {"limit=6", "true"},
      {"limit=6&actor=admin@example.org", "actor = 'admin@example.org'"},
      {"limit=6&actor=ADMIN@example.org", "false"},  // exact
      {"limit=6&action=quarantine.store", "action = 'quarantine.store'"},
      {"limit=6&action=quarantine.", "action LIKE 'quarantine.%'"},  // prefix; not quarantine_x
      {"limit=6&action=quarantine", "false"},                         // no dot: exact
      {"limit=6&action=quarantine_", "false"},
      {"limit=6&action=%25", "false"},
      {"limit=6&action=.", "false"},
      {"limit=6&actor=system&action=quarantine.", "actor = 'system' AND action LIKE 'quarantine.%'"},
      {"limit=6&since=2025-02-02T02:02:03Z", "created_at >= '2025-02-02T02:02:03Z'"},
      {"limit=6&until=2025-02-02T02:02:03Z&action=domain.create",
       "created_at < '2025-02-02T02:02:03Z' AND action = 'domain.create'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Walked in pages of 6, so the 50 equal time stamps are crossed by several cursors.
    EXPECT_EQ(walk("/api/v1/audit-log", "entries", c.query),
              ids("SELECT id FROM audit_log WHERE " + c.where + " ORDER BY created_at DESC, id DESC"));
  }
}

TEST_F(AdminListsTest, Headers) {
  // Stores through the repo so a file exists for the message; returns its id.
  auto store = [&](const std::string& raw) {
    auto m = repo->Store(ctx, {.Sender = "s@x", .Recipient = "r@y"}, raw);
    if (!m) throw std::runtime_error(m.error().Text());
    return m->ID;
  };
  // The Received field folds over two continuation lines (tab and space); the blank line ends the
  // header section, so Body-Like is body.
  const std::string raw =
      "Received: from a.example\r\n\tby b.example with ESMTP;\r\n Tue, 1 Apr 2025 00:00:00 +0000\r\n"
      "Subject: =?utf-8?q?caf=C3=A9?= <b>&\r\n"
      "X-Empty:\r\n"
      "Subject:   second  \r\n"
      "\r\n"
      "Body-Like: not a header\r\n";
  int64_t id = store(raw);
  auto ok = get("/api/v1/quarantine/" + std::to_string(id) + "/headers");
  ASSERT_EQ(ok.Status, 200) << ok.Body;
  EXPECT_EQ(ok.Header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.Body,
            R"({"headers":[{"name":"Received","value":"from a.example\tby b.example with ESMTP; Tue, 1 Apr 2025 00:00:00 +0000"},)"
            R"({"name":"Subject","value":"=?utf-8?q?caf=C3=A9?= \u003cb\u003e\u0026"},)"
            R"({"name":"X-Empty","value":""},{"name":"Subject","value":"second"}]})");

  // A header section longer than the limit is cut at a whole line.
  std::string big = "X-First: 1\n";
  while (big.size() < quarantine::kMaxHeaderBytes + 1000) big += "X-Filler: " + std::string(100, 'f') + "\n";
  // Lines end in LF alone here; the header section runs past kMaxHeaderBytes by at least 1000
  // bytes.
  big += "\nbody\n";
  auto cut = getJSON("/api/v1/quarantine/" + std::to_string(store(big)) + "/headers");
  // Encoding the value checks it is the JSON boolean true, not a string.
  EXPECT_EQ(cut.Find("truncated")->Encode(), "true");
  const auto& fields = cut.Find("headers")->Items();
  EXPECT_EQ(fields.front().Find("value")->AsString(), "1");
  EXPECT_EQ(fields.back().Find("value")->AsString(), std::string(100, 'f'));
  // The first line takes 11 bytes and each filler 111 ("X-Filler: " 10, 100 f, LF 1); with a limit
  // of 1000 the count would be 1 + 989 / 111 = 9.
  EXPECT_EQ(fields.size(), (quarantine::kMaxHeaderBytes - 11) / 111 + 1);

  // Discarded (its file removed), another node's message, unknown and bad ids.
  auto gone = repo->MarkDiscarded(ctx, id, "admin");
  ASSERT_TRUE(gone);
  // The row stays, its file is removed, so the lookup fails at opening the file.
  ASSERT_TRUE(repo->RemoveBlob(*gone));
  // Read before the request so the expected error text can name the exact path.
  const std::string path = repo->BlobPath(*gone);
  auto missing = get("/api/v1/quarantine/" + std::to_string(id) + "/headers");
  // The body carries the path and the system's error text.
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, R"({"error":"blob not available on this node: open )" + path +
                              R"(: no such file or directory"})");
  // A row of node-b whose file was never written, with a 64-character blob id.
  exec("INSERT INTO quarantine_messages (blob_id, sender, recipient, node_id) VALUES ($1, 's', 'r', 'node-b')",
       {std::string(64, 'b')});
  const int64_t remoteID = ids("SELECT id FROM quarantine_messages WHERE node_id = 'node-b'").front();
  auto remote = get("/api/v1/quarantine/" + std::to_string(remoteID) + "/headers");
  EXPECT_EQ(remote.Status, 404);
  // The path is this node's blob folder plus the blob id and ".eml", even for another node's
  // message.
  EXPECT_EQ(remote.Body, R"({"error":"blob not available on this node: open )" + blobDir + "/" +
                             std::string(64, 'b') + R"(.eml: no such file or directory"})");
  // An unknown id gives 404 with its own message, apart from a missing file.
  auto unknown = get("/api/v1/quarantine/987654/headers");
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_EQ(unknown.Body, R"({"error":"quarantine message not found"})");
  // A non-numeric id is refused with its own error text.
  EXPECT_EQ(get("/api/v1/quarantine/abc/headers").Body, R"({"error":"invalid id"})");
}

}  // namespace
}  // namespace orvane::handlers
