// Name normalisation, the defaults, the field table and the domain
// repository against a real PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json/record.hpp"
#include "internal/services/domains/domain.hpp"
#include "internal/services/domains/repo.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::domains {
namespace {

// Each case runs normalizeName once. A success case must give exactly the wanted string. A failure
// case must give the exact error text and also carry the kInvalidName kind, so callers can branch
// on the kind without parsing the wording.
TEST(NormalizeName, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: fails
    std::string err;                  // the error text when it fails
  };
  // label63 and label64 sit on either side of the per-label length limit: label63 + ".org" passes
  // and label64 + ".org" fails.
  const std::string label63(63, 'a'), label64(64, 'a');
  // 4 labels of 63 + 3 dots = 255; trimmed to exactly 253 and 254 bytes.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Worked length: 3 × 63 + 3 dots + 61 = 253, which passes. One more 'b' in the last label gives
  // 254, which fails.
  const std::string name254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
  // The dot is stripped before the blanks. So " ." loses its dot, trims to nothing and reports
  // empty, while " . " trims to "." and is reported with its blanks. In the error, tab, quote and
  // a lone \xFF are written as escapes, while the bytes of the b…cher.de case stay as they are.
  // All-digit labels such as 123.456 are accepted.
  const std::vector<Case> cases = {
      {"example.org", "example.org", ""},
      {"Example.ORG", "example.org", ""},
      {"  MAIL.Example.ORG.", "mail.example.org", ""},
      {"\tmail.example.org\n", "mail.example.org", ""},
      {"example.org.", "example.org", ""},
      // The dot goes before trimming: a dot followed by a blank stays.
      {"example.org. ", std::nullopt, R"(invalid domain name: "example.org. ")"},
      {"example.org..", std::nullopt, R"(invalid domain name: "example.org..")"},
      {"localhost", std::nullopt, R"(invalid domain name: "localhost")"},
      {"LOCALHOST.", std::nullopt, R"(invalid domain name: "LOCALHOST.")"},
      {label63 + ".org", label63 + ".org", ""},
      {label64 + ".org", std::nullopt, "invalid domain name: \"" + label64 + ".org\""},
      {name253, name253, ""},
      {name254, std::nullopt, "invalid domain name: \"" + name254 + "\""},
      {"-bad.org", std::nullopt, R"(invalid domain name: "-bad.org")"},
      {"bad-.org", std::nullopt, R"(invalid domain name: "bad-.org")"},
      {"a-b.org", "a-b.org", ""},
      {"xn--bcher-kva.de", "xn--bcher-kva.de", ""},
      {"under_score.org", std::nullopt, R"(invalid domain name: "under_score.org")"},
      {"a..org", std::nullopt, R"(invalid domain name: "a..org")"},
      {".org", std::nullopt, R"(invalid domain name: ".org")"},
      {"b\xC3\xBC" "cher.de", std::nullopt, "invalid domain name: \"b\xC3\xBC" "cher.de\""},
      {"a b.org", std::nullopt, R"(invalid domain name: "a b.org")"},
      {"tab\there.org", std::nullopt, R"(invalid domain name: "tab\there.org")"},
      {"q\"uote.org", std::nullopt, R"(invalid domain name: "q\"uote.org")"},
      {"bad\xFF.org", std::nullopt, R"(invalid domain name: "bad\xff.org")"},
      {"123.456", "123.456", ""},
      // Any Unicode decimal digit passes (ARABIC-INDIC DIGIT THREE).
      {"\xD9\xA3.org", "\xD9\xA3.org", ""},
      // KELVIN SIGN lower-cases to an ASCII k.
      {"\xE2\x84\xAA" "ey.org", "key.org", ""},
      {"", std::nullopt, "invalid domain name: empty"},
      {"   ", std::nullopt, "invalid domain name: empty"},
      {".", std::nullopt, "invalid domain name: empty"},
      {" .", std::nullopt, "invalid domain name: empty"},
      {"\xC2\xA0" "example.org\xE3\x80\x80", "example.org", ""},
      {" . ", std::nullopt, R"(invalid domain name: " . ")"},
  };
  for (const auto& c : cases) {
    auto got = normalizeName(c.in);
    if (c.want) {
      // ASSERT ends the whole test at the first unexpected result, so later cases are not reported
      // in that run.
      ASSERT_TRUE(got) << Quote(c.in) << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << Quote(c.in);
    } else {
      // The message after << is only built when the assertion fails, that is when got does hold a
      // value, so *got is dereferenced only then.
      ASSERT_FALSE(got) << Quote(c.in) << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.err) << Quote(c.in);
      EXPECT_TRUE(got.error().Is(kInvalidName)) << Quote(c.in);
    }
  }
}

// applyDefaults writes a default only where a field is zero. The second half sets every defaulted
// field to a non-zero value and expects none of them to change.
TEST(ApplyDefaults, FillsOnlyZeroFields) {
  Domain d;
  applyDefaults(d);
  EXPECT_EQ(d.IMAPPort, 993);
  EXPECT_EQ(d.TransportPort, 25);
  EXPECT_EQ(d.TransportTLS, "may");
  EXPECT_EQ(d.OutboundTLSPolicy, "may");
  EXPECT_EQ(d.OutboundRateLimit, 100);
  EXPECT_EQ(d.Direction, "inbound");
  EXPECT_EQ(d.NeuralThreshold, 1);
  EXPECT_EQ(d.RecipientVerifyPort, 25);
  EXPECT_EQ(d.BackupMXHoldTime, 72);
  // Nothing else is defaulted.
  EXPECT_FALSE(d.Active);
  EXPECT_FALSE(d.IMAPTLS);
  // GreylistingEnabled is optional, so "not set" stays nullopt instead of becoming false.
  EXPECT_FALSE(d.GreylistingEnabled.has_value());
  EXPECT_TRUE(d.RelaySourceIPs.empty());
  EXPECT_EQ(d.SpamRejectThreshold, 0);

  Domain set;
  set.IMAPPort = 143;
  set.TransportPort = 2525;
  set.TransportTLS = "none";
  set.OutboundTLSPolicy = "dane";
  // A negative limit is non-zero and therefore kept. The check is "equal to zero", not "not
  // positive".
  set.OutboundRateLimit = -1;
  set.Direction = "both";
  set.NeuralThreshold = 0.25;
  set.RecipientVerifyPort = 587;
  set.BackupMXHoldTime = 1;
  // before is copied ahead of the call. Comparing the two JSON encodings compares every encoded
  // field in one check.
  Domain before = set;
  applyDefaults(set);
  EXPECT_EQ(json::Encode(set), json::Encode(before));
}

// kDomainFields is the one field table from which the column list, the writable list and the
// SELECT list are all built. One column per field gives 48 and 48.
TEST(DomainFields, DriveTheColumnLists) {
  EXPECT_EQ(kDomainFields.Fields().size(), 48u);
  EXPECT_EQ(kDomainFields.Columns().size(), 48u);
  // id, created_at and updated_at come from the database.
  EXPECT_EQ(kDomainFields.WritableColumns().size(), 45u);
  // Columns keeps the table's own order, with id first and updated_at last. The schema test
  // therefore sorts a copy before comparing.
  EXPECT_EQ(kDomainFields.Columns().front(), "id");
  EXPECT_EQ(kDomainFields.Columns().back(), "updated_at");
  const std::string select = kDomainFields.SelectList();
  // These six text columns are read through COALESCE, so a NULL in the row comes back as an empty
  // string.
  for (const char* col : {"mx_target", "relay_host", "notes", "imap_host", "transport_host", "recipient_verify_host"}) {
    EXPECT_NE(select.find(std::string("COALESCE(") + col + ", '') AS " + col), std::string::npos) << col;
  }
  size_t coalesces = 0;
  // The search restarts one byte past each hit to count every occurrence. Exactly 6 means no other
  // column is wrapped.
  for (size_t p = select.find("COALESCE"); p != std::string::npos; p = select.find("COALESCE", p + 1)) ++coalesces;
  EXPECT_EQ(coalesces, 6u);
}

// Each test gets a fresh TestDatabase and a repo built on its pool. ctx is a background context
// with no deadline.
class DomainRepoTest : public ::testing::Test {
 protected:
  // Only Name is set, so Create has to fill in every default itself.
  Domain named(std::string name) {
    Domain d;
    d.Name = std::move(name);
    return d;
  }
  // Records a failure but carries on, returning an empty Domain with ID 0. A failed create then
  // shows up in the test's later checks.
  Domain mustCreate(Domain d) {
    auto got = repo->Create(ctx, std::move(d));
    EXPECT_TRUE(got) << got.error().Text();
    return got.value_or(Domain{});
  }
  // Runs a single-row query straight on the pool, bypassing the repo. On error it records the
  // failure and returns an empty Row.
  database::Row row(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->QueryRow(ctx, sql, args);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(database::Row{});
  }

  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  // Members are initialised in declaration order. db must stay above repo, because this
  // initialiser already calls db.Pool().
  std::shared_ptr<PGRepo> repo = New(db.Pool());
};

// information_schema lists what really exists, sorted by ORDER BY. Comparing it with the sorted
// table catches a column added on one side only.
TEST_F(DomainRepoTest, TheTableCoversEveryColumnOfDomains) {
  auto rows = db.Pool()->Query(ctx, "SELECT column_name FROM information_schema.columns "
                                    "WHERE table_schema = 'public' AND table_name = 'domains' ORDER BY column_name");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<std::string> inDB, inTable = kDomainFields.Columns();
  for (const auto& r : *rows) inDB.emplace_back(r.Text(0));
  std::sort(inTable.begin(), inTable.end());
  EXPECT_EQ(inTable, inDB);
}

TEST_F(DomainRepoTest, CreateNormalisesDefaultsAndStoresEmptyTextAsNull) {
  // The stored name goes through normalizeName: blanks, case and the trailing dot all go.
  auto d = mustCreate(named("  Example.ORG."));
  EXPECT_GT(d.ID, 0);
  EXPECT_EQ(d.Name, "example.org");
  EXPECT_FALSE(d.Active);
  EXPECT_FALSE(d.IMAPTLS);
  EXPECT_EQ(d.IMAPPort, 993);
  EXPECT_EQ(d.Direction, "inbound");
  EXPECT_EQ(d.NeuralThreshold, 1);
  EXPECT_EQ(d.BackupMXHoldTime, 72);
  EXPECT_FALSE(d.GreylistingEnabled.has_value());
  EXPECT_FALSE(d.CreatedAt.IsZero());
  // On insert both time stamps come from the same write, so they are equal.
  EXPECT_EQ(d.CreatedAt, d.UpdatedAt);

  // NULL-ness is read directly, because the repo's COALESCE would show an empty string either way.
  auto r = row("SELECT mx_target IS NULL, relay_host IS NULL, notes IS NULL, imap_host IS NULL, "
               "transport_host IS NULL, recipient_verify_host IS NULL, relay_source_ips, "
               "greylisting_enabled_override IS NULL, active, imap_tls FROM domains WHERE id = $1",
               {d.ID});
  // Columns 0 to 5 are the six nullable text columns. An empty string from the Domain is stored as
  // NULL in each.
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(r.Bool(i)) << i;
  EXPECT_EQ(r.Text(6), "");  // NOT NULL column: stored as ''
  // An unset optional is stored as NULL in the _override column.
  EXPECT_TRUE(r.Bool(7));
  EXPECT_FALSE(r.Bool(8));   // the table's TRUE default does not apply
  EXPECT_FALSE(r.Bool(9));
}

// Every field is given a non-default value. A field dropped from the insert, the select or the
// scan then shows up as a difference in the JSON.
TEST_F(DomainRepoTest, EveryFieldRoundTrips) {
  Domain in;
  in.ID = 777;  // ignored
  in.Name = "full.example";
  in.Active = true;
  in.MXTarget = "mx.full.example";
  in.RelayHost = "[10.0.0.5]:25";
  in.Notes = "<notes> & more";
  in.IMAPAuthEnabled = true;
  in.IMAPHost = "imap.full.example";
  in.IMAPPort = 143;
  in.IMAPTLS = true;
  in.IMAPSkipVerify = true;
  in.Direction = "both";
  in.TransportHost = "10.0.0.6";
  in.TransportPort = 2525;
  in.TransportTLS = "encrypt";
  in.RelaySourceIPs = "10.0.0.0/24";
  in.OutboundRateLimit = 7;
  in.OutboundTLSPolicy = "dane";
  in.HeaderRewriteFrom = "noreply@full.example";
  in.SpamRejectThreshold = 12.5;
  in.SpamAddHeaderThreshold = 5.25;
  // Fractional values such as 0.01 and 5.25 check that the threshold columns keep their decimals.
  in.SpamGreylistThreshold = 0.01;
  in.GreylistingEnabled = false;
  in.QuarantineEnabled = true;
  // Together with GreylistingEnabled = false, this checks that an explicit false and an unset
  // optional stay distinct.
  in.DigestEnabled = std::nullopt;
  in.DKIMSign = true;
  in.RecipientVerifyEnabled = true;
  in.RecipientVerifyHost = "verify.full.example";
  in.RecipientVerifyPort = 26;
  in.SMTPAuthRelay = true;
  in.NeuralEnabled = true;
  in.NeuralThreshold = 0.75;
  in.RatelimitEnabled = true;
  in.RatelimitRate = "10 / 1m";
  in.SandboxEnabled = true;
  in.SandboxAutoQuarantine = true;
  in.SandboxAutoScore = 8;
  in.SandboxClawback = true;
  in.BackupMX = true;
  in.BackupMXRelay = "primary.full.example";
  in.BackupMXHoldTime = 24;
  in.DigestInterval = "12h";
  in.DigestSendTime = "07:30";
  in.OutboundSpamCheck = true;
  in.AllowExternalAliases = true;
  in.ForceAction = "greylist";
  auto created = mustCreate(in);
  EXPECT_NE(created.ID, 777);
  auto got = repo->Get(ctx, created.ID);
  ASSERT_TRUE(got) << got.error().Text();
  Domain want = in;
  want.ID = created.ID;
  want.CreatedAt = created.CreatedAt;
  want.UpdatedAt = created.UpdatedAt;
  // Both Get's read and the row Create returned must match, apart from the id and time stamps the
  // database assigns.
  EXPECT_EQ(json::Encode(*got), json::Encode(want));
  EXPECT_EQ(json::Encode(created), json::Encode(want));
  // A false optional is stored as a real false, not as NULL.
  EXPECT_EQ(row("SELECT greylisting_enabled_override::text, quarantine_enabled_override::text, "
                "digest_enabled_override IS NULL FROM domains").Text(0),
            "false");
}

// Create normalises before checking for duplicates. "DUP.example." therefore collides with
// "dup.example" and reports kAlreadyExists with fixed text.
TEST_F(DomainRepoTest, ErrorsAreRecognisable) {
  mustCreate(named("dup.example"));
  auto again = repo->Create(ctx, named("DUP.example."));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kAlreadyExists));
  EXPECT_EQ(again.error().Text(), "domain already exists");

  // A name with a single label is rejected by validation before any write.
  auto bad = repo->Create(ctx, named("nodot"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(invalid domain name: "nodot")");

  // Id 0 and an id that was never created both map to kNotFound for Get, Update and Delete. Update
  // never turns into an insert.
  for (int64_t id : {int64_t{0}, int64_t{999999}}) {
    auto g = repo->Get(ctx, id);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(kNotFound));
    EXPECT_EQ(g.error().Text(), "domain not found");
    auto u = repo->Update(ctx, id, named("x.example"));
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().Is(kNotFound));
    auto del = repo->Delete(ctx, id);
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().Is(kNotFound));
  }
}

// Lookup input is normalised the same way as stored names. Invalid input gives the name error
// rather than not-found.
TEST_F(DomainRepoTest, GetByNameNormalises) {
  auto d = mustCreate(named("byname.example"));
  auto got = repo->GetByName(ctx, " ByName.EXAMPLE.");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->ID, d.ID);
  auto missing = repo->GetByName(ctx, "other.example");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  auto invalid = repo->GetByName(ctx, "");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "invalid domain name: empty");
}

// With no rows, List returns an empty vector that encodes as [] rather than null. The expected
// order puts b-2 before b, as '-' precedes '.' in ASCII.
TEST_F(DomainRepoTest, ListIsOrderedByNameAndEmptyWhenNone) {
  auto empty = repo->List(ctx);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(json::Encode(*empty), "[]");
  for (const char* n : {"c.example", "a.example", "b-2.example", "b.example"}) mustCreate(named(n));
  auto list = repo->List(ctx);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& d : *list) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.example", "b-2.example", "b.example", "c.example"}));
}

// Update replaces the whole row. Fields missing from the patch return to zero and then to their
// defaults, Name is kept when empty, created_at is kept and updated_at is refreshed.
TEST_F(DomainRepoTest, UpdateReplacesTheWholeRow) {
  Domain in = named("keep.example");
  in.Active = true;
  in.MXTarget = "mx.keep.example";
  in.IMAPPort = 143;
  in.Direction = "outbound";
  in.GreylistingEnabled = true;
  in.RatelimitRate = "5 / 1s";
  auto created = mustCreate(in);
  // Make the update's time stamp distinguishable from the insert's.
  ASSERT_TRUE(db.Pool()->Exec(ctx, "UPDATE domains SET updated_at = '2020-01-01T00:00:00Z', "
                                   "created_at = '2020-01-01T00:00:00Z'"));

  // The patch sets only Notes.
  Domain patch;
  patch.Notes = "x";
  auto upd = repo->Update(ctx, created.ID, patch);
  ASSERT_TRUE(upd) << upd.error().Text();
  EXPECT_EQ(upd->Name, "keep.example");  // an empty name keeps the old one
  EXPECT_EQ(upd->Notes, "x");
  EXPECT_FALSE(upd->Active);
  EXPECT_EQ(upd->MXTarget, "");
  // 143 is not merged in from the old row. The patch's zero port is defaulted to 993.
  EXPECT_EQ(upd->IMAPPort, 993);
  EXPECT_EQ(upd->Direction, "inbound");
  EXPECT_FALSE(upd->GreylistingEnabled.has_value());
  EXPECT_EQ(upd->RatelimitRate, "");
  EXPECT_EQ(platform::FormatRFC3339(upd->CreatedAt), "2020-01-01T00:00:00Z");
  // Both stamps were moved back, so a fresh updated_at must be later than the kept created_at.
  EXPECT_GT(upd->UpdatedAt, upd->CreatedAt);
  // The cleared MXTarget is stored as NULL, as on insert.
  EXPECT_TRUE(row("SELECT mx_target IS NULL FROM domains").Bool(0));

  Domain renamed = named(" Renamed.EXAMPLE ");
  auto r = repo->Update(ctx, created.ID, renamed);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Name, "renamed.example");

  // Update validates the new name with the same rules as Create.
  auto bad = repo->Update(ctx, created.ID, named("a_b.example"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kInvalidName));
}

// Unlike Create, Update does not map a unique violation to kAlreadyExists. The database's own
// error text is returned unchanged.
TEST_F(DomainRepoTest, RenameOntoAnotherNameIsTheDatabaseError) {
  mustCreate(named("one.example"));
  auto two = mustCreate(named("two.example"));
  auto r = repo->Update(ctx, two.ID, named("one.example"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(kAlreadyExists));
  EXPECT_EQ(r.error().Text(),
            "ERROR: duplicate key value violates unique constraint \"domains_name_lower_unique\" (SQLSTATE 23505)");
}

// The count is read straight from the table. The second Delete finds no row and reports not found.
TEST_F(DomainRepoTest, DeleteRemovesTheRow) {
  auto d = mustCreate(named("gone.example"));
  ASSERT_TRUE(repo->Delete(ctx, d.ID));
  EXPECT_EQ(row("SELECT count(*) FROM domains").Int64(0), 0);
  auto again = repo->Delete(ctx, d.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "domain not found");
}

// With the table gone, database errors pass through with their own text. They are never mistaken
// for kNotFound or kAlreadyExists.
TEST_F(DomainRepoTest, DatabaseErrorsPassThrough) {
  ASSERT_TRUE(db.Pool()->Exec(ctx, "DROP TABLE domains CASCADE"));
  auto list = repo->List(ctx);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), R"(ERROR: relation "domains" does not exist (SQLSTATE 42P01))");
  auto g = repo->Get(ctx, 1);
  ASSERT_FALSE(g);
  EXPECT_FALSE(g.error().Is(kNotFound));
  auto c = repo->Create(ctx, named("x.example"));
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().Is(kAlreadyExists));
}

}  // namespace
}  // namespace orvane::domains
