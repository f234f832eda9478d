// The audit repository against a real PostgreSQL, and the detail rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "internal/platform/json/object.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/audit/audit.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::audit {
namespace {

namespace json = platform::json;

// Builds an entry whose optional fields default to empty, which the repository stores as NULL.
Entry entry(std::string actor, std::string action, std::string subject = "", json::RawJSON detail = {},
            std::string node = "") {
  Entry e;
  e.Actor = std::move(actor);
  e.Action = std::move(action);
  e.Subject = std::move(subject);
  e.Detail = std::move(detail);
  e.NodeID = std::move(node);
  return e;
}

class AuditRepoTest : public ::testing::Test {
 protected:
  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  // gtest builds the fixture anew for each test, so each test starts with its own TestDatabase and
  // a repository on its pool.
  std::shared_ptr<PGRepo> repo = New(db.Pool());

  void exec(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->Exec(ctx, sql, args);
    // ASSERT inside a void helper ends only the helper, not the test that called it.
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Fills the table with n plain rows.
  void fill(int n) {
    // generate_series inserts all n rows in one statement, with $1 bound to n.
    exec("INSERT INTO audit_log (actor, action) SELECT 'bulk', 'bulk.row' FROM generate_series(1, $1)", {n});
  }
  std::vector<Entry> list(int64_t limit) {
    auto r = repo->List(ctx, limit);
    EXPECT_TRUE(r) << r.error().Text();
    // On error the failure is recorded and an empty vector is returned, so callers can still
    // compare sizes.
    return r ? *r : std::vector<Entry>{};
  }
};

TEST_F(AuditRepoTest, EmptyFieldsAreStoredAsNullAndLeftOutOfJSON) {
  Entry in = entry("admin@example.org", "domain.delete");
  // An ID set by the caller is ignored on insert.
  in.ID = 99;
  ASSERT_TRUE(repo->Log(ctx, in));

  auto row = db.Pool()->QueryRow(
      ctx, "SELECT id, subject IS NULL, detail IS NULL, node_id IS NULL, created_at IS NOT NULL FROM audit_log");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_NE(row->Int64(0), 99);  // the database assigns the id
  EXPECT_TRUE(row->Bool(1));
  EXPECT_TRUE(row->Bool(2));
  EXPECT_TRUE(row->Bool(3));
  EXPECT_TRUE(row->Bool(4));

  auto entries = list(100);
  ASSERT_EQ(entries.size(), 1u);
  const Entry& e = entries[0];
  EXPECT_EQ(e.ID, row->Int64(0));
  // The pattern fixes the key order, shows that subject, detail and node_id are absent, and allows
  // 1 to 9 fractional digits in a UTC time.
  std::string want = R"(\{"id":)" + std::to_string(e.ID) +
                     R"(,"actor":"admin@example.org","action":"domain.delete","created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\})";
  std::string got = json::Encode(e);
  EXPECT_TRUE(std::regex_match(got, std::regex(want))) << got;
  // created_at is the database's own time stamp.
  auto now = db.Pool()->QueryRow(ctx, "SELECT created_at FROM audit_log");
  ASSERT_TRUE(now);
  // CreatedAt matches the stored value exactly, so nothing is rounded on the way through List.
  EXPECT_EQ(e.CreatedAt, now->Time(0));
}

TEST_F(AuditRepoTest, AllFieldsRoundTripWithDetailInJSONBKeyOrder) {
  Entry in = entry("admin@example.org", "domain.update", "example.org",
                   json::RawJSON(R"({"zeta": 1, "a": {"bb": [1, 2.50, "x"], "c": "<b> & 'q'"}, "mid": null})"),
                   "node-2");
  ASSERT_TRUE(repo->Log(ctx, in));

  auto row = db.Pool()->QueryRow(ctx, "SELECT subject, detail->'a'->>'c', node_id FROM audit_log");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Text(0), "example.org");
  // ->> reads one value out of the document, which works only because the detail was stored as
  // structured JSONB.
  EXPECT_EQ(row->Text(1), "<b> & 'q'");  // stored as JSONB, not as a string
  EXPECT_EQ(row->Text(2), "node-2");

  auto entries = list(10);
  ASSERT_EQ(entries.size(), 1u);
  std::string got = json::Encode(entries[0]);
  std::string detail = R"({"a":{"c":"\u003cb\u003e \u0026 'q'","bb":[1,2.50,"x"]},"mid":null,"zeta":1})";
  std::string prefix = R"({"id":)" + std::to_string(entries[0].ID) +
                       R"(,"actor":"admin@example.org","action":"domain.update","subject":"example.org","detail":)" +
                       detail + R"(,"node_id":"node-2","created_at":")";
  // Only the prefix is compared, because created_at differs on each run.
  EXPECT_EQ(got.substr(0, prefix.size()), prefix);
}

TEST_F(AuditRepoTest, ListLimitRule) {
  fill(1001);
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Limits from 1 to 1000 are used as given. Zero, negative values and anything above 1000 fall
  // back to 100, so 1001 gives 100 while 1000 gives 1000.
  const std::vector<Case> cases = {{5000, 100}, {1001, 100}, {1000, 1000}, {999, 999}, {1, 1},
                                   {0, 100},    {-1, 100},   {INT64_MIN, 100}};
  for (const auto& c : cases) EXPECT_EQ(list(c.limit).size(), c.want) << "limit " << c.limit;
  EXPECT_EQ(EffectiveLimit(250), 250);
  EXPECT_EQ(EffectiveLimit(INT64_MAX), 100);
}

TEST_F(AuditRepoTest, NewestFirstThenHigherIDFirst) {
  const char* sql = "INSERT INTO audit_log (actor, action, created_at) VALUES ('t', $1, $2::timestamptz)";
  exec(sql, {"old", "2024-01-01T00:00:00Z"});
  exec(sql, {"same.first", "2024-06-01T12:00:00.123456Z"});
  exec(sql, {"newest", "2024-07-01T00:00:00Z"});
  exec(sql, {"same.second", "2024-06-01T12:00:00.123456Z"});
  exec(sql, {"older.but.highest.id", "2023-12-31T23:59:59Z"});

  std::vector<std::string> actions;
  for (const auto& e : list(100)) actions.push_back(e.Action);
  // Rows are listed newest first; at an equal time the one inserted later comes first.
  // "older.but.highest.id" is inserted last but has the oldest time, so it comes last.
  EXPECT_EQ(actions, (std::vector<std::string>{"newest", "same.second", "same.first", "old", "older.but.highest.id"}));
  auto entries = list(100);
  // Microseconds survive the round trip into the encoded time.
  EXPECT_EQ(json::Encode(entries[1].CreatedAt), R"("2024-06-01T12:00:00.123456Z")");
}

TEST_F(AuditRepoTest, EmptyTableListsAsEmptyArray) {
  auto r = repo->List(ctx, 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->empty());
  // An empty result encodes as [] rather than null.
  EXPECT_EQ(json::Object({{"entries", *r}}).Encode(), R"({"entries":[]})");
}

TEST_F(AuditRepoTest, DatabaseErrorsAreReturned) {
  exec("DROP TABLE audit_log");
  auto logged = repo->Log(ctx, entry("a", "b"));
  ASSERT_FALSE(logged);
  // Database errors come back unchanged with their SQLSTATE, with no prefix from the repository.
  EXPECT_EQ(logged.error().Text(), R"(ERROR: relation "audit_log" does not exist (SQLSTATE 42P01))");
  auto listed = repo->List(ctx, 10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), R"(ERROR: relation "audit_log" does not exist (SQLSTATE 42P01))");
}

TEST_F(AuditRepoTest, InvalidDetailIsRefusedByTheDatabaseNotStoredAsText) {
  // Callers go through MustMarshalDetail; a raw detail that is not JSON is
  // an error of the insert, never a stored string.
  auto st = repo->Log(ctx, entry("a", "b", "", json::RawJSON("{oops")));
  ASSERT_FALSE(st);
  // The insert itself fails on text that is not JSON.
  EXPECT_NE(st.error().Text().find("invalid input syntax for type json"), std::string::npos) << st.error().Text();
}

struct Sample {
  std::string Name;
  int64_t Count = 0;
};
// Maps JSON keys to Sample members; encoding follows this order, so "name" comes before "count".
inline const auto kSampleFields = json::Table<Sample>{"Sample", {
    {"name", &Sample::Name, ""},
    {"count", &Sample::Count, ""},
}};
// Declared in Sample's own namespace, where argument-dependent lookup on a Sample pointer finds
// it.
inline const auto& TableOf(const Sample*) { return kSampleFields; }

TEST(MustMarshalDetail, EncodesValuesAndDropsWhatHasNoJSONForm) {
  // A null pointer, an empty optional, a null C string, empty raw JSON, malformed raw JSON and raw
  // text holding two values all give an empty detail.
  EXPECT_TRUE(MustMarshalDetail(nullptr).Empty());
  EXPECT_TRUE(MustMarshalDetail(std::optional<Sample>()).Empty());
  EXPECT_TRUE(MustMarshalDetail(static_cast<const char*>(nullptr)).Empty());
  EXPECT_TRUE(MustMarshalDetail(json::RawJSON()).Empty());
  EXPECT_TRUE(MustMarshalDetail(json::RawJSON("{not json")).Empty());
  EXPECT_TRUE(MustMarshalDetail(json::RawJSON("1 2")).Empty());

  // Struct fields follow table order, while Object keys come out sorted (id, on, zone). Raw JSON
  // is compacted, and <, > and & are escaped.
  EXPECT_EQ(MustMarshalDetail(Sample{"<x>", 3}).Text, R"({"name":"\u003cx\u003e","count":3})");
  EXPECT_EQ(MustMarshalDetail(std::optional<Sample>(Sample{"y", 0})).Text, R"({"name":"y","count":0})");
  EXPECT_EQ(MustMarshalDetail(json::Object{{"zone", "a"}, {"id", 7}, {"on", true}}).Text,
            R"({"id":7,"on":true,"zone":"a"})");
  EXPECT_EQ(MustMarshalDetail(json::RawJSON(" { \"b\" : [ 1 , 2 ] } ")).Text, R"({"b":[1,2]})");
  EXPECT_EQ(MustMarshalDetail(std::string("text")).Text, R"("text")");
  EXPECT_EQ(MustMarshalDetail("a&b").Text, R"("a\u0026b")");
  EXPECT_EQ(MustMarshalDetail(std::vector<std::string>{"x", "y"}).Text, R"(["x","y"])");
  EXPECT_EQ(MustMarshalDetail(int64_t{42}).Text, "42");
}

TEST_F(AuditRepoTest, MarshalledDetailIsStoredAndListed) {
  ASSERT_TRUE(repo->Log(ctx, entry("a", "dkim.create", "7",
                                   MustMarshalDetail(json::Object{{"selector", "s1"}, {"domain", "x.org"}}))));
  // Invalid raw input marshals to an empty detail, so this insert succeeds and stores NULL, unlike
  // the raw insert in the test above.
  ASSERT_TRUE(repo->Log(ctx, entry("a", "dkim.create", "", MustMarshalDetail(json::RawJSON("{bad")))));
  auto entries = list(10);
  ASSERT_EQ(entries.size(), 2u);
  // Newest first, so entries[0] is the second insert, whose detail was empty.
  EXPECT_TRUE(entries[0].Detail.Empty());
  // JSONB reorders the keys by length, so "domain" (6 bytes) comes before "selector" (8).
  EXPECT_EQ(json::Encode(entries[1].Detail), R"({"domain":"x.org","selector":"s1"})");
}

}  // namespace
}  // namespace orvane::audit
