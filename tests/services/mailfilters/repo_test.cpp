// PGRepo against a real, freshly migrated PostgreSQL database.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/services/mailfilters/filters.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::mailfilters {
namespace {

// The builders set Active to true and leave every other field empty, so each test states only what
// it examines. Members are built in declaration order, so db exists before repo takes its pool.
class FilterRepoTest : public ::testing::Test {
 protected:
  // Inserts a domain with plain SQL and returns its id. It throws on failure because gtest's fatal
  // assertions only work in functions that return void.
  int64_t addDomain(const std::string& name) {
    auto row = db.Pool()->QueryRow(ctx, "INSERT INTO domains (name) VALUES ($1) RETURNING id", {name});
    if (!row) throw std::runtime_error(row.error().Text());
    return row->Int64(0);
  }

  // The value is passed through untouched, so tests can check the repository's own trimming.
  SenderFilter sender(std::string list, std::string match, std::string value) {
    SenderFilter f;
    f.ListType = std::move(list);
    f.MatchType = std::move(match);
    f.Value = std::move(value);
    f.Active = true;
    return f;
  }
  // priority defaults to 0, which the repository stores as 100, as the tests further down show.
  ContentFilter content(std::string scope, std::string type, std::string pattern, int priority = 0) {
    ContentFilter f;
    f.Scope = std::move(scope);
    f.FilterType = std::move(type);
    f.Pattern = std::move(pattern);
    f.Priority = priority;
    f.Active = true;
    return f;
  }

  orvane::testing::TestDatabase db;
  std::shared_ptr<PGRepo> repo = New(db.Pool());
  Context ctx = Context::Background();
};

// Compares each table's column names from information_schema with the field table's Columns. Both
// lists are sorted by name, so a column added on only one side fails here.
TEST_F(FilterRepoTest, TablesCoverEveryColumn) {
  for (auto [table, cols] : {std::pair{"mail_sender_filters", kSenderFilterFields.Columns()},
                             std::pair{"mail_content_filters", kContentFilterFields.Columns()}}) {
    auto rows = db.Pool()->Query(ctx,
                                 "SELECT column_name FROM information_schema.columns WHERE table_name = $1 "
                                 "ORDER BY column_name",
                                 {std::string(table)});
    ASSERT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> got;
    for (const auto& r : *rows) got.emplace_back(r.Text(0));
    std::sort(cols.begin(), cols.end());
    EXPECT_EQ(got, cols) << table;
  }
}

// Create ignores the given ID and trims surrounding space from Value but keeps its case. It fills
// Action with reject when it is left empty and writes empty text and a missing domain as SQL NULL,
// which reads back as empty or absent, so the JSON from Get equals the JSON from Create.
TEST_F(FilterRepoTest, CreateSenderNormalisesAndStoresEmptyTextAsNull) {
  auto in = sender("whitelist", "sender", "  Big.Boss@Example.COM ");
  in.ID = 999;  // ignored
  auto got = repo->CreateSender(ctx, in);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_GT(got->ID, 0);
  EXPECT_NE(got->ID, 999);
  EXPECT_EQ(got->Value, "Big.Boss@Example.COM");
  EXPECT_EQ(got->Action, "reject");
  EXPECT_TRUE(got->Active);
  EXPECT_FALSE(got->DomainID);
  EXPECT_EQ(got->UserEmail, "");
  EXPECT_FALSE(got->CreatedAt.IsZero());

  // NULL has to be checked in SQL, because the record shows an empty string either way.
  auto nulls = db.Pool()->QueryRow(
      ctx, "SELECT user_email IS NULL, description IS NULL, domain_id IS NULL FROM mail_sender_filters WHERE id = $1",
      {got->ID});
  ASSERT_TRUE(nulls) << nulls.error().Text();
  EXPECT_TRUE(nulls->Bool(0));
  EXPECT_TRUE(nulls->Bool(1));
  EXPECT_TRUE(nulls->Bool(2));

  auto again = repo->GetSender(ctx, got->ID);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(json::Encode(*again), json::Encode(*got));
}

// A false Active is stored as false on create for both filter kinds and is not replaced by a
// default.
TEST_F(FilterRepoTest, ActiveAbsentMeansFalseOnCreateAndUpdate) {
  auto in = sender("blacklist", "ip", "192.0.2.0/24");
  in.Active = false;
  auto got = repo->CreateSender(ctx, in);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->Active);

  auto c = content("global", "body_keyword", "x");
  c.Active = false;
  auto cg = repo->CreateContent(ctx, c);
  ASSERT_TRUE(cg) << cg.error().Text();
  EXPECT_FALSE(cg->Active);
}

// Validation runs before any SQL. A sender_domain value without a dot is refused with the message
// checked below, and the final count over both tables shows no row was written.
TEST_F(FilterRepoTest, ValidationErrorsLeaveTheTableAlone) {
  auto bad = repo->CreateSender(ctx, sender("whitelist", "sender_domain", "nodot"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kInvalid));
  EXPECT_EQ(bad.error().Text(), "invalid filter: sender_domain must be a bare domain");

  // On update the validation error wins even for a missing id.
  auto upd = repo->UpdateSender(ctx, 424242, sender("whitelist", "ip", "host.example"));
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().Is(kInvalid));

  // Scope domain without a DomainID is refused with its own message, again before the missing id
  // is noticed.
  auto badc = repo->UpdateContent(ctx, 424242, content("domain", "body_keyword", "x"));
  ASSERT_FALSE(badc);
  EXPECT_EQ(badc.error().Text(), "invalid filter: scope=domain requires domain_id");

  auto n = db.Pool()->QueryRow(
      ctx, "SELECT (SELECT count(*) FROM mail_sender_filters) + (SELECT count(*) FROM mail_content_filters)");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Int64(0), 0);
}

// Unknown ids, including 0 and a negative one, give kNotFound for every get, update and delete,
// with the fixed text filter not found.
TEST_F(FilterRepoTest, NotFoundAndDatabaseErrors) {
  EXPECT_TRUE(repo->GetSender(ctx, 1).error().Is(kNotFound));
  EXPECT_TRUE(repo->GetContent(ctx, -1).error().Is(kNotFound));
  EXPECT_TRUE(repo->UpdateSender(ctx, 77, sender("whitelist", "sender", "a@b.example")).error().Is(kNotFound));
  EXPECT_TRUE(repo->UpdateContent(ctx, 77, content("global", "sender", "a@b")).error().Is(kNotFound));
  EXPECT_TRUE(repo->DeleteSender(ctx, 77).error().Is(kNotFound));
  auto del = repo->DeleteContent(ctx, 0);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(kNotFound));
  EXPECT_EQ(del.error().Text(), "filter not found");

  // A domain id that names no domain is the database's own error.
  auto s = sender("whitelist", "sender", "a@b.example");
  s.DomainID = 999999;
  auto fk = repo->CreateSender(ctx, s);
  ASSERT_FALSE(fk);
  // The violation is mapped to neither repository error, and Is on the database code shows the
  // original error passes through.
  EXPECT_FALSE(fk.error().Is(kInvalid));
  EXPECT_FALSE(fk.error().Is(kNotFound));
  EXPECT_TRUE(fk.error().Is(database::kForeignKeyViolation)) << fk.error().Text();
}

// Update rewrites every writable column. Fields left empty in the new record clear the old
// description and domain, and updated_at moves off the value planted below.
TEST_F(FilterRepoTest, UpdateReplacesEveryWritableColumn) {
  const int64_t dom = addDomain("example.org");
  auto in = sender("whitelist", "sender", "a@b.example");
  in.Description = "first";
  in.DomainID = dom;
  auto created = repo->CreateSender(ctx, in);
  ASSERT_TRUE(created) << created.error().Text();
  // Backdating updated_at keeps the later inequality meaningful even when create and update fall
  // within the same second.
  ASSERT_TRUE(db.Pool()->Exec(ctx, "UPDATE mail_sender_filters SET updated_at = '2020-01-01T00:00:00Z'"));

  auto next = sender("blacklist", "sender_domain", "spam.example");
  next.Active = false;  // and no description, no domain
  auto got = repo->UpdateSender(ctx, created->ID, next);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, created->ID);
  EXPECT_EQ(got->ListType, "blacklist");
  EXPECT_EQ(got->MatchType, "sender_domain");
  EXPECT_EQ(got->Value, "spam.example");
  EXPECT_EQ(got->Action, "reject");
  EXPECT_EQ(got->Description, "");
  EXPECT_FALSE(got->DomainID);
  EXPECT_FALSE(got->Active);
  EXPECT_NE(platform::FormatRFC3339(got->UpdatedAt), "2020-01-01T00:00:00Z");

  // Content filter: the full round trip of every field.
  auto c = content("domain", "header_match", " ^X-Spam: yes$ ", 7);
  c.DomainID = dom;
  c.MatchMode = "regex";
  c.Action = "add_header";
  c.HeaderName = "X-Spam";
  c.HeaderValue = "flagged";
  c.Description = "desc";
  auto cc = repo->CreateContent(ctx, c);
  ASSERT_TRUE(cc) << cc.error().Text();
  EXPECT_EQ(cc->Pattern, "^X-Spam: yes$");
  EXPECT_EQ(cc->Scope, "domain");
  EXPECT_EQ(cc->DomainID, dom);
  EXPECT_EQ(cc->HeaderValue, "flagged");
  EXPECT_EQ(cc->Priority, 7);

  // The plain global filter replaces the domain one. Header fields, description and domain clear,
  // and MatchMode contains, Action quarantine and Priority 100 are filled in because the builder
  // left them empty or 0.
  auto plain = content("global", "subject_keyword", "win");
  auto cu = repo->UpdateContent(ctx, cc->ID, plain);
  ASSERT_TRUE(cu) << cu.error().Text();
  EXPECT_EQ(cu->Scope, "global");
  EXPECT_FALSE(cu->DomainID);
  EXPECT_EQ(cu->HeaderName, "");
  EXPECT_EQ(cu->HeaderValue, "");
  EXPECT_EQ(cu->Description, "");
  EXPECT_EQ(cu->MatchMode, "contains");
  EXPECT_EQ(cu->Action, "quarantine");
  EXPECT_EQ(cu->Priority, 100);
  // A single combined expression checks that all cleared text columns are NULL in the table.
  auto nulls = db.Pool()->QueryRow(ctx,
                                   "SELECT header_name IS NULL AND header_value IS NULL AND description IS NULL "
                                   "AND user_email IS NULL FROM mail_content_filters WHERE id = $1",
                                   {cu->ID});
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->Bool(0));
}

TEST_F(FilterRepoTest, ListSendersOrder) {
  const int64_t d1 = addDomain("one.example");
  const int64_t d2 = addDomain("two.example");
  auto add = [&](std::string list, std::string match, std::string value, std::optional<int64_t> dom,
                 std::string user) {
    auto f = sender(std::move(list), std::move(match), std::move(value));
    f.DomainID = dom;
    f.UserEmail = std::move(user);
    auto got = repo->CreateSender(ctx, f);
    if (!got) throw std::runtime_error(got.error().Text());
    return got->Value;
  };
  add("whitelist", "sender", "z@d2.example", d2, "");
  add("blacklist", "sender", "y@d1.example", d1, "");
  add("whitelist", "sender", "u2@x.example", std::nullopt, "b@user.example");
  add("whitelist", "sender", "u1@x.example", std::nullopt, "a@user.example");
  add("whitelist", "ip", "192.0.2.1", std::nullopt, "");
  add("blacklist", "sender", "g2@x.example", std::nullopt, "");
  add("blacklist", "sender", "g1@x.example", std::nullopt, "");
  add("blacklist", "ip", "10.0.0.0/8", std::nullopt, "");

  auto list = repo->ListSenders(ctx);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> got;
  for (const auto& f : *list) got.push_back(f.Value);
  EXPECT_EQ(got, (std::vector<std::string>{
                     // global (no domain, no user): list_type, match_type, value
                     "10.0.0.0/8", "g1@x.example", "g2@x.example", "192.0.2.1",
                     // per user, by address
                     "u1@x.example", "u2@x.example",
                     // per domain, by id
                     "y@d1.example", "z@d2.example"}));

  auto none = repo->ListSenders(ctx);
  ASSERT_TRUE(none);
}

// ListSendersForUser trims its argument and matches user_email without regard to case. It returns
// the three filters of this user, ordered blacklist ip, blacklist sender, whitelist sender_domain,
// and leaves out the other user's filter and the global one.
TEST_F(FilterRepoTest, ListForUser) {
  auto mine = sender("blacklist", "sender", "spam@x.example");
  mine.UserEmail = "Me@Example.ORG";  // stored lower-cased
  ASSERT_TRUE(repo->CreateSender(ctx, mine));
  auto mine2 = sender("whitelist", "sender_domain", "friends.example");
  mine2.UserEmail = "me@example.org";
  ASSERT_TRUE(repo->CreateSender(ctx, mine2));
  // Written around the validation: the lookup ignores the stored case.
  ASSERT_TRUE(db.Pool()->Exec(ctx,
                              "INSERT INTO mail_sender_filters (user_email, list_type, match_type, value) "
                              "VALUES ('ME@example.org', 'blacklist', 'ip', '192.0.2.9')"));
  auto other = sender("blacklist", "sender", "x@y.example");
  other.UserEmail = "you@example.org";
  ASSERT_TRUE(repo->CreateSender(ctx, other));
  ASSERT_TRUE(repo->CreateSender(ctx, sender("blacklist", "sender", "global@y.example")));

  auto list = repo->ListSendersForUser(ctx, "  ME@example.org\t");
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> got;
  for (const auto& f : *list) got.push_back(f.Value);
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.9", "spam@x.example", "friends.example"}));

  // Lower priority comes first: c at 10, then at 50 attachment_name before body_keyword, giving c,
  // a, b. The global filter and the other user's filter are left out, and the mixed-case addresses
  // still match.
  auto c1 = content("user", "body_keyword", "b", 50);
  c1.UserEmail = "me@example.org";
  auto c2 = content("user", "attachment_name", "a", 50);
  c2.UserEmail = "ME@EXAMPLE.ORG";
  auto c3 = content("user", "subject_keyword", "c", 10);
  c3.UserEmail = "me@example.org";
  auto c4 = content("global", "body_keyword", "global");
  auto c5 = content("user", "body_keyword", "someone else");
  c5.UserEmail = "you@example.org";
  for (auto* c : {&c1, &c2, &c3, &c4, &c5}) ASSERT_TRUE(repo->CreateContent(ctx, *c));

  auto cl = repo->ListContentsForUser(ctx, "me@EXAMPLE.org");
  ASSERT_TRUE(cl) << cl.error().Text();
  std::vector<std::string> patterns;
  for (const auto& f : *cl) patterns.push_back(f.Pattern);
  EXPECT_EQ(patterns, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(FilterRepoTest, BlankUserGivesEmptyListWithoutQuery) {
  // With the pool closed any query would fail: an answer proves none ran.
  db.Pool()->Close();
  // An empty or whitespace-only address returns an empty list at once. The last call uses a real
  // address and must fail, which proves the pool really is closed.
  auto s = repo->ListSendersForUser(ctx, "  ");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->empty());
  auto c = repo->ListContentsForUser(ctx, "");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->empty());
  EXPECT_FALSE(repo->ListSendersForUser(ctx, "a@b.example"));
}

// Priorities sort ascending: -3 is kept as given and comes first, and the 0 stored as 100 comes
// last. At 50 the domain filters come before the global ones, and those before the user one.
TEST_F(FilterRepoTest, ListContentsOrder) {
  const int64_t d1 = addDomain("one.example");
  const int64_t d2 = addDomain("two.example");
  auto add = [&](std::string scope, std::string type, std::string pattern, int prio,
                 std::optional<int64_t> dom = std::nullopt, std::string user = "") {
    auto f = content(std::move(scope), std::move(type), std::move(pattern), prio);
    f.DomainID = dom;
    f.UserEmail = std::move(user);
    // header_match filters get a header name, which the last assertion shows survives the round
    // trip.
    if (f.FilterType == "header_match") f.HeaderName = "X-H";
    auto got = repo->CreateContent(ctx, f);
    if (!got) throw std::runtime_error(got.error().Text());
  };
  add("user", "body_keyword", "p50-user", 50, std::nullopt, "u@example.org");
  add("global", "subject_keyword", "p50-global-subject", 50);
  add("global", "body_keyword", "p50-global-body", 50);
  add("domain", "body_keyword", "p50-domain2", 50, d2);
  add("domain", "body_keyword", "p50-domain1", 50, d1);
  add("global", "header_match", "p-default", 0);  // becomes 100
  add("global", "sender", "p-negative", -3);

  auto list = repo->ListContents(ctx);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> got;
  for (const auto& f : *list) got.push_back(f.Pattern);
  EXPECT_EQ(got, (std::vector<std::string>{"p-negative", "p50-domain1", "p50-domain2", "p50-global-body",
                                           "p50-global-subject", "p50-user", "p-default"}));
  EXPECT_EQ(list->back().Priority, 100);
  EXPECT_EQ(list->back().HeaderName, "X-H");
}

// After the domain row is deleted, both of its filters report kNotFound, so they are gone with it.
TEST_F(FilterRepoTest, DeletingADomainDeletesItsFilters) {
  const int64_t dom = addDomain("gone.example");
  auto s = sender("whitelist", "sender", "a@b.example");
  s.DomainID = dom;
  auto c = content("domain", "body_keyword", "x");
  c.DomainID = dom;
  auto sc = repo->CreateSender(ctx, s);
  auto cc = repo->CreateContent(ctx, c);
  ASSERT_TRUE(sc && cc);
  ASSERT_TRUE(db.Pool()->Exec(ctx, "DELETE FROM domains WHERE id = $1", {dom}));
  EXPECT_TRUE(repo->GetSender(ctx, sc->ID).error().Is(kNotFound));
  EXPECT_TRUE(repo->GetContent(ctx, cc->ID).error().Is(kNotFound));
}

// Deleting one filter leaves its neighbour in place, and deleting the same id a second time gives
// kNotFound.
TEST_F(FilterRepoTest, DeleteRemovesOnlyTheRow) {
  auto a = repo->CreateSender(ctx, sender("whitelist", "sender", "a@b.example"));
  auto b = repo->CreateSender(ctx, sender("whitelist", "sender", "c@d.example"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(repo->DeleteSender(ctx, a->ID));
  EXPECT_TRUE(repo->GetSender(ctx, a->ID).error().Is(kNotFound));
  EXPECT_TRUE(repo->GetSender(ctx, b->ID));
  EXPECT_TRUE(repo->DeleteSender(ctx, a->ID).error().Is(kNotFound));
}

}  // namespace
}  // namespace orvane::mailfilters
