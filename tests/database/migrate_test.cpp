// The migration runner and the schema it builds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/database/database.hpp"
#include "internal/database/detail.hpp"
#include "internal/database/embedded.hpp"
#include "internal/database/migrate.hpp"
#include "tests/database/expected_schema.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/paths.hpp"

namespace orvane::database {
namespace {

namespace fs = std::filesystem;
using testdata::kColumns;

// Shorthand so every query call below passes Context::Background() without spelling it out each
// time.
Context bg() { return Context::Background(); }

// Expected embedded migration file names in version order. Both the embedded-list check and the
// dump tests compare against this exact sequence, so a new migration has to be appended here under
// the next number.
const std::vector<std::string> kFileNames = {
    "0001_init.sql",          "0002_dkim.sql",
    "0003_quarantine.sql",    "0004_portal_imap.sql",
    "0005_mail_config.sql",   "0006_domain_mail_security.sql",
    "0007_mail_filters.sql",  "0008_portal_self_service.sql",
    "0009_digest_tracking.sql", "0010_dmarc_reports.sql",
    "0011_alias_token_expiry.sql", "0012_list_paging_indexes.sql",
    "0013_cluster_primary.sql",
};

// Collects the table names of the public schema. A failed query records a non-fatal failure and
// returns an empty set, so the caller's equality check also fails rather than crashing.
std::set<std::string> tables(Pool& pool) {
  std::set<std::string> out;
  auto rows = pool.Query(bg(), "SELECT tablename FROM pg_tables WHERE schemaname = 'public'");
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows) {
    for (Row r : *rows) out.emplace(r.Text(0));
  }
  return out;
}

// Reads the applied versions in ascending order so the result can be compared directly with
// upTo(n). On a failed query it returns an empty vector, the same way tables() does.
std::vector<int64_t> versions(Pool& pool) {
  std::vector<int64_t> out;
  auto rows = pool.Query(bg(), "SELECT version FROM orvane_schema_migrations ORDER BY version");
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows) {
    for (Row r : *rows) out.push_back(r.Int64(0));
  }
  return out;
}

// Builds the run 1..n. For example, upTo(3) gives {1, 2, 3} and upTo(0) gives an empty vector.
// Applied versions are expected to be contiguous from 1 unless a test says otherwise.
std::vector<int64_t> upTo(int64_t n) {
  std::vector<int64_t> v;
  for (int64_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

// index name -> its definition
std::map<std::string, std::string> indexDefs(Pool& pool) {
  // Keyed by index name so tests can look names up with contains(). Values are the full text
  // pg_indexes reports, which the index test matches by substring.
  std::map<std::string, std::string> defs;
  auto rows = pool.Query(bg(), "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public'");
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows) {
    for (Row r : *rows) defs[std::string(r.Text(0))] = std::string(r.Text(1));
  }
  return defs;
}

// Every table the full schema must hold, including the version bookkeeping table. tables() has to
// equal this set exactly, so an extra table fails as well as a missing one.
const std::set<std::string> kAllTables = {
    "domains",           "audit_log",           "dkim_keys",           "quarantine_messages",
    "portal_digest_tokens", "portal_digest_aliases", "mail_config",      "mail_sender_filters",
    "mail_content_filters", "portal_user_prefs",  "portal_digest_tracking", "dmarc_reports",
    "cluster_primary",   "orvane_schema_migrations",
};

// Compares every column of the thirteen tables with the expected schema.
void expectFullSchema(Pool& pool) {
  EXPECT_EQ(tables(pool), kAllTables);
  // The version table is left out of the column comparison; only its presence is checked, through
  // kAllTables. Rows are ordered by table and then ordinal position, so each table's list follows
  // declared column order.
  auto rows = pool.Query(bg(),
                         "SELECT table_name, column_name, data_type, is_nullable = 'YES' "
                         "FROM information_schema.columns "
                         "WHERE table_schema = 'public' AND table_name <> 'orvane_schema_migrations' "
                         "ORDER BY table_name, ordinal_position");
  // ASSERT, because iterating a failed result below would read an error as rows.
  ASSERT_TRUE(rows) << rows.error().Text();
  std::map<std::string, std::vector<std::string>> got, want;
  // Each column becomes one string such as "name text NOT NULL", so a difference in type,
  // nullability or position shows up as a differing string.
  for (Row r : *rows) {
    got[std::string(r.Text(0))].push_back(
        fmt::format("{} {}{}", r.Text(1), r.Text(2), r.Bool(3) ? " NULL" : " NOT NULL"));
  }
  // Builds the expected side in the same format. The per-table vectors keep kColumns order, so its
  // entries must follow the database's ordinal order.
  for (const auto& c : kColumns) {
    want[c.Table].push_back(fmt::format("{} {}{}", c.Column, c.Type, c.Nullable ? " NULL" : " NOT NULL"));
  }
  // Comparing whole maps reports extra tables, missing tables and column differences in a single
  // failure message.
  EXPECT_EQ(got, want);
}

// ---- the schema ----

TEST(Schema, TablesAndColumns) {
  // The helper database must arrive fully migrated. The version check confirms that all thirteen
  // versions are recorded with no gaps.
  testing::TestDatabase db;
  expectFullSchema(*db.Pool());
  EXPECT_EQ(versions(*db.Pool()), upTo(13));
}

TEST(Schema, IndexesAndNamedConstraints) {
  testing::TestDatabase db;
  auto pool = db.Pool();
  auto defs = indexDefs(*pool);
  // name -> the part of its definition that matters
  const std::map<std::string, std::string> want = {
      {"idx_domains_active", "ON public.domains USING btree (active) WHERE active"},
      {"idx_audit_log_created_id", "ON public.audit_log USING btree (created_at DESC, id DESC)"},
      {"idx_audit_log_actor_created", "ON public.audit_log USING btree (actor, created_at DESC, id DESC)"},
      {"idx_audit_log_subject", "ON public.audit_log USING btree (subject)"},
      {"idx_dkim_keys_active", "ON public.dkim_keys USING btree (active) WHERE active"},
      {"idx_quarantine_received_id", "ON public.quarantine_messages USING btree (received_at DESC, id DESC)"},
      {"idx_quarantine_status_received",
       "ON public.quarantine_messages USING btree (status, received_at DESC, id DESC)"},
      {"idx_quarantine_recipient", "ON public.quarantine_messages USING btree (recipient)"},
      {"idx_quarantine_recipient_lower", "ON public.quarantine_messages USING btree (lower(recipient))"},
      {"idx_digest_tokens_email", "ON public.portal_digest_tokens USING btree (email)"},
      {"idx_digest_aliases_primary", "ON public.portal_digest_aliases USING btree (lower(primary_email))"},
      {"idx_digest_aliases_alias", "ON public.portal_digest_aliases USING btree (lower(alias_email))"},
      {"idx_sender_filters_domain", "ON public.mail_sender_filters USING btree (domain_id)"},
      {"idx_sender_filters_type", "ON public.mail_sender_filters USING btree (list_type, match_type)"},
      {"idx_sender_filters_active", "ON public.mail_sender_filters USING btree (active) WHERE active"},
      {"idx_sender_filters_user",
       "ON public.mail_sender_filters USING btree (lower(user_email)) WHERE (user_email IS NOT NULL)"},
      {"idx_content_filters_scope", "ON public.mail_content_filters USING btree (scope)"},
      {"idx_content_filters_domain",
       "ON public.mail_content_filters USING btree (domain_id) WHERE (domain_id IS NOT NULL)"},
      {"idx_content_filters_user",
       "ON public.mail_content_filters USING btree (lower(user_email)) WHERE (user_email IS NOT NULL)"},
      {"idx_content_filters_prio", "ON public.mail_content_filters USING btree (priority)"},
      {"idx_content_filters_active", "ON public.mail_content_filters USING btree (active) WHERE active"},
      {"idx_dmarc_domain_created", "ON public.dmarc_reports USING btree (domain, created_at DESC, id DESC)"},
      {"idx_dmarc_report_id", "ON public.dmarc_reports USING btree (report_id)"},
      {"idx_dmarc_created_id", "ON public.dmarc_reports USING btree (created_at DESC, id DESC)"},
      {"idx_dmarc_disposition", "ON public.dmarc_reports USING btree (disposition)"},
      {"domains_name_lower_unique", "UNIQUE INDEX domains_name_lower_unique ON public.domains USING btree (name)"},
      {"portal_digest_aliases_pair_unique",
       "UNIQUE INDEX portal_digest_aliases_pair_unique ON public.portal_digest_aliases USING btree "
       "(primary_email, alias_email)"},
  };
  // Each expected fragment only has to appear inside the full indexdef, so the leading "CREATE
  // INDEX name" is ignored. For example, "ON public.domains USING btree (active) WHERE active"
  // matches that partial index.
  for (const auto& [name, def] : want) {
    // ASSERT stops on a missing index. Otherwise defs[name] would insert an empty string, and the
    // next check would report a confusing mismatch.
    ASSERT_TRUE(defs.contains(name)) << name;
    EXPECT_NE(defs[name].find(def), std::string::npos) << name << ": " << defs[name];
  }
  // Replaced by the (time stamp, id) indexes that start with or extend them.
  for (std::string gone : {"idx_quarantine_received", "idx_quarantine_status", "idx_dmarc_domain",
                           "idx_dmarc_created_at", "idx_audit_log_created_at"}) {
    EXPECT_FALSE(defs.contains(gone)) << gone;
  }
  // The query only counts rows, so their order is irrelevant. Exactly three rows means each named
  // check constraint exists once.
  auto checks = pool->Query(bg(),
                            "SELECT conname FROM pg_constraint WHERE conname IN "
                            "('chk_sender_scope', 'chk_scope_context', 'mail_config_id_check') ORDER BY conname");
  ASSERT_TRUE(checks);
  ASSERT_EQ(checks->Size(), 3u);
}

TEST(Schema, SeededMailConfigRow) {
  testing::TestDatabase db;
  // The migrations must seed exactly one configuration row. The row holds the listed defaults plus
  // two timestamps, so a new column without a listed default fails the size check.
  auto rows = db.Pool()->Query(bg(), "SELECT * FROM mail_config");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Size(), 1u);
  Row r = (*rows)[0];
  EXPECT_EQ(r.Size(), testdata::kMailConfigDefaults.size() + 2);  // + created_at, updated_at
  for (const auto& [col, want] : testdata::kMailConfigDefaults) {
    // ColumnIndex returns an optional. ASSERT, because dereferencing an empty one on the next line
    // would be invalid.
    auto i = r.ColumnIndex(col);
    ASSERT_TRUE(i) << col;
    // A nullptr entry in the defaults table means the column must be SQL NULL. Any other entry is
    // compared as text through OptText.
    if (want == nullptr) EXPECT_TRUE(r.IsNull(*i)) << col;
    else EXPECT_EQ(r.OptText(*i), std::string(want)) << col;
  }
  // Timestamp values differ on every run, so the test only checks that both were filled in.
  EXPECT_FALSE(r.Time(*r.ColumnIndex("created_at")).IsZero());
  EXPECT_FALSE(r.Time(*r.ColumnIndex("updated_at")).IsZero());
}

TEST(Schema, DomainDefaults) {
  testing::TestDatabase db;
  // Inserting nothing but the name makes every other column take its default. RETURNING * yields
  // the whole new row without a second query.
  auto r = db.Pool()->QueryRow(bg(), "INSERT INTO domains (name) VALUES ($1) RETURNING *", {"example.com"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Size(), testdata::kDomainsDefaults.size() + 4);  // + id, name, created_at, updated_at
  // Same rule as for the configuration row: nullptr means NULL, anything else is compared as text.
  for (const auto& [col, want] : testdata::kDomainsDefaults) {
    auto i = r->ColumnIndex(col);
    ASSERT_TRUE(i) << col;
    if (want == nullptr) EXPECT_TRUE(r->IsNull(*i)) << col;
    else EXPECT_EQ(r->OptText(*i), std::string(want)) << col;
  }
}

TEST(Schema, ConstraintEdgeCases) {
  testing::TestDatabase db;
  auto pool = db.Pool();
  // Seeds one row in each table whose uniqueness is checked below, so the duplicate cases collide
  // with exactly these values.
  auto d = pool->QueryRow(bg(), "INSERT INTO domains (name) VALUES ('d.example') RETURNING id");
  ASSERT_TRUE(d) << d.error().Text();
  int64_t dom = d->Int64(0);
  ASSERT_TRUE(pool->Exec(bg(),
                         "INSERT INTO dkim_keys (domain_id, selector, private_key_pem, public_key_txt) "
                         "VALUES ($1, 's1', 'k', 'p')",
                         {dom}));
  ASSERT_TRUE(pool->Exec(bg(), "INSERT INTO quarantine_messages (blob_id, sender, recipient, node_id) "
                               "VALUES ('b1', 's', 'r', 'n')"));
  ASSERT_TRUE(pool->Exec(bg(), "INSERT INTO portal_digest_tokens (token_hash, email, action) VALUES ('h', 'e', 'view')"));
  ASSERT_TRUE(pool->Exec(bg(), "INSERT INTO portal_digest_aliases (primary_email, alias_email) VALUES ('a', 'b')"));

  // One statement with its expected outcome. kind points at the expected error category, and
  // nullptr means the insert must succeed.
  struct Case {
    const char* name;
    std::string sql;
    const ErrorKind* kind;  // nullptr: accepted
  };
  // The domain id is spliced into the SQL text because these cases run through Exec without
  // parameters.
  std::string D = std::to_string(dom);
  // Cases run in order against the same database, so accepted inserts stay in place. For the
  // config table, id 2 breaks the id check while id 1 breaks uniqueness, so only the seeded row
  // can exist. 'D.Example' is accepted because uniqueness compares the name as stored.
  const Case cases[] = {
      {"second mail_config row", "INSERT INTO mail_config (id) VALUES (2)", &kCheckViolation},
      {"mail_config row 1 again", "INSERT INTO mail_config (id) VALUES (1)", &kUniqueViolation},
      {"same domain name", "INSERT INTO domains (name) VALUES ('d.example')", &kUniqueViolation},
      {"name differing in case", "INSERT INTO domains (name) VALUES ('D.Example')", nullptr},
      {"dkim selector twice", "INSERT INTO dkim_keys (domain_id, selector, private_key_pem, public_key_txt) VALUES (" +
                                  D + ", 's1', 'k', 'p')",
       &kUniqueViolation},
      {"dkim key of unknown domain",
       "INSERT INTO dkim_keys (domain_id, selector, private_key_pem, public_key_txt) VALUES (-1, 's', 'k', 'p')",
       &kForeignKeyViolation},
      {"blob id twice", "INSERT INTO quarantine_messages (blob_id, sender, recipient, node_id) VALUES ('b1', 'x', 'y', 'n')",
       &kUniqueViolation},
      {"token hash twice", "INSERT INTO portal_digest_tokens (token_hash, email, action) VALUES ('h', 'f', 'view')",
       &kUniqueViolation},
      {"alias pair twice", "INSERT INTO portal_digest_aliases (primary_email, alias_email) VALUES ('a', 'b')",
       &kUniqueViolation},
      {"global sender filter",
       "INSERT INTO mail_sender_filters (list_type, match_type, value) VALUES ('whitelist', 'sender', 'a@b')", nullptr},
      {"domain sender filter",
       "INSERT INTO mail_sender_filters (domain_id, list_type, match_type, value, action) VALUES (" + D +
           ", 'blacklist', 'ip', '10.0.0.0/8', 'greylist')",
       nullptr},
      {"user sender filter",
       "INSERT INTO mail_sender_filters (user_email, list_type, match_type, value) VALUES ('u@d', 'blacklist', "
       "'sender_domain', 'spam.example')",
       nullptr},
      {"sender filter with domain and user",
       "INSERT INTO mail_sender_filters (domain_id, user_email, list_type, match_type, value) VALUES (" + D +
           ", 'u@d', 'whitelist', 'sender', 'x')",
       &kCheckViolation},
      {"sender filter list type",
       "INSERT INTO mail_sender_filters (list_type, match_type, value) VALUES ('greylist', 'sender', 'x')",
       &kCheckViolation},
      {"sender filter match type",
       "INSERT INTO mail_sender_filters (list_type, match_type, value) VALUES ('whitelist', 'header', 'x')",
       &kCheckViolation},
      {"sender filter action",
       "INSERT INTO mail_sender_filters (list_type, match_type, value, action) VALUES ('whitelist', 'sender', 'x', "
       "'discard')",
       &kCheckViolation},
      {"global content filter", "INSERT INTO mail_content_filters (filter_type, pattern) VALUES ('body_keyword', 'x')",
       nullptr},
      {"global content filter with domain",
       "INSERT INTO mail_content_filters (scope, domain_id, filter_type, pattern) VALUES ('global', " + D +
           ", 'sender', 'x')",
       &kCheckViolation},
      {"domain content filter without domain",
       "INSERT INTO mail_content_filters (scope, filter_type, pattern) VALUES ('domain', 'sender', 'x')",
       &kCheckViolation},
      {"domain content filter with user",
       "INSERT INTO mail_content_filters (scope, domain_id, user_email, filter_type, pattern) VALUES ('domain', " + D +
           ", 'u@d', 'sender', 'x')",
       &kCheckViolation},
      {"user content filter with domain",
       "INSERT INTO mail_content_filters (scope, domain_id, user_email, filter_type, pattern) VALUES ('user', " + D +
           ", 'u@d', 'subject_keyword', 'x')",
       nullptr},
      {"user content filter without user",
       "INSERT INTO mail_content_filters (scope, filter_type, pattern) VALUES ('user', 'sender', 'x')",
       &kCheckViolation},
      {"content filter scope", "INSERT INTO mail_content_filters (scope, filter_type, pattern) VALUES ('node', 'sender', 'x')",
       &kCheckViolation},
      {"content filter type", "INSERT INTO mail_content_filters (filter_type, pattern) VALUES ('body', 'x')",
       &kCheckViolation},
      {"content filter match mode",
       "INSERT INTO mail_content_filters (filter_type, match_mode, pattern) VALUES ('sender', 'glob', 'x')",
       &kCheckViolation},
      {"content filter action",
       "INSERT INTO mail_content_filters (filter_type, pattern, action) VALUES ('sender', 'x', 'tag')",
       &kCheckViolation},
  };
  for (const auto& c : cases) {
    // Tags any failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    auto r = pool->Exec(bg(), c.sql);
    if (c.kind == nullptr) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      // ASSERT, because calling error() on a success would be invalid. An unexpected success
      // therefore ends the whole test.
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.kind)) << r.error().Text();
    }
  }
}

TEST(Schema, DeletingADomain) {
  testing::TestDatabase db;
  auto pool = db.Pool();
  auto d = pool->QueryRow(bg(), "INSERT INTO domains (name) VALUES ('gone.example') RETURNING id");
  ASSERT_TRUE(d) << d.error().Text();
  // One parameter set, reused by each insert and by the delete, all of which refer to $1.
  Params id{d->Int64(0)};
  // Adds one child row in every table that references domains.
  for (const char* sql : {
           "INSERT INTO dkim_keys (domain_id, selector, private_key_pem, public_key_txt) VALUES ($1, 's', 'k', 'p')",
           "INSERT INTO mail_sender_filters (domain_id, list_type, match_type, value) VALUES ($1, 'whitelist', "
           "'sender', 'x')",
           "INSERT INTO mail_content_filters (scope, domain_id, filter_type, pattern) VALUES ('domain', $1, 'sender', "
           "'x')",
           "INSERT INTO quarantine_messages (domain_id, blob_id, sender, recipient, node_id) VALUES ($1, 'b', 's', "
           "'r', 'n')",
       }) {
    ASSERT_TRUE(pool->Exec(bg(), sql, id)) << sql;
  }
  // Exec returns the affected row count, so 1 confirms exactly the one domain was deleted.
  auto n = pool->Exec(bg(), "DELETE FROM domains WHERE id = $1", id);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  // Five counts in one row. The key table and both filter tables must be empty, their rows gone
  // with the domain. The quarantined message must survive with its domain_id cleared, so counts 3
  // and 4 are both 1.
  auto left = pool->QueryRow(bg(),
                             "SELECT (SELECT count(*) FROM dkim_keys), (SELECT count(*) FROM mail_sender_filters), "
                             "(SELECT count(*) FROM mail_content_filters), "
                             "(SELECT count(*) FROM quarantine_messages WHERE domain_id IS NULL), "
                             "(SELECT count(*) FROM quarantine_messages)");
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_EQ(left->Int64(0), 0);
  EXPECT_EQ(left->Int64(1), 0);
  EXPECT_EQ(left->Int64(2), 0);
  EXPECT_EQ(left->Int64(3), 1);
  EXPECT_EQ(left->Int64(4), 1);
}

// ---- the runner ----

TEST(Migrate, UpTwiceChangesNothing) {
  // EmptyDatabase starts with no migrations applied, so the first Migrate applies all thirteen.
  testing::EmptyDatabase db;
  ASSERT_TRUE(Migrate(bg(), db.DSN()));
  auto pool = db.Pool();
  // A change made between the two runs. The second run must neither reseed nor overwrite it.
  ASSERT_TRUE(pool->Exec(bg(), "UPDATE mail_config SET hostname = 'kept.example'"));
  // Captures applied_at for each version to prove the second run records nothing again.
  auto before = pool->Query(bg(), "SELECT version, applied_at FROM orvane_schema_migrations ORDER BY version");
  ASSERT_TRUE(before);
  ASSERT_TRUE(Migrate(bg(), db.DSN()));
  auto after = pool->Query(bg(), "SELECT version, applied_at FROM orvane_schema_migrations ORDER BY version");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->Size(), 13u);
  for (size_t i = 0; i < 13; ++i) {
    // Compared as text, so the timestamps must match exactly, not just approximately.
    EXPECT_EQ((*after)[i].Text(1), (*before)[i].Text(1));
  }
  // The subquery count shows that no second config row was inserted, alongside checking that the
  // hostname was kept.
  auto host = pool->QueryRow(bg(), "SELECT hostname, (SELECT count(*) FROM mail_config) FROM mail_config");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Text(0), "kept.example");
  EXPECT_EQ(host->Int64(1), 1);
}

TEST(Migrate, DownRollsBackOnlyTheLatest) {
  testing::TestDatabase db;
  auto pool = db.Pool();
  // Each MigrateDown undoes only the highest applied version. The first call removes
  // cluster_primary and leaves versions 1 to 12.
  ASSERT_TRUE(MigrateDown(bg(), db.DSN()));
  auto beforePrimary = kAllTables;
  beforePrimary.erase("cluster_primary");
  EXPECT_EQ(tables(*pool), beforePrimary);
  EXPECT_EQ(versions(*pool), upTo(12));

  // Undoing version 12 restores the older single-column quarantine index in place of the (time
  // stamp, id) one.
  ASSERT_TRUE(MigrateDown(bg(), db.DSN()));
  EXPECT_EQ(indexDefs(*pool).count("idx_quarantine_received_id"), 0u);
  EXPECT_EQ(indexDefs(*pool).count("idx_quarantine_received"), 1u);
  EXPECT_EQ(versions(*pool), upTo(11));

  // Undoing version 11 drops only the confirmation_sent_at column, so the table set is unchanged.
  ASSERT_TRUE(MigrateDown(bg(), db.DSN()));
  auto sentAt = pool->QueryRow(bg(), "SELECT count(*) FROM information_schema.columns "
                                     "WHERE table_name = 'portal_digest_aliases' AND column_name = 'confirmation_sent_at'");
  ASSERT_TRUE(sentAt);
  EXPECT_EQ(sentAt->Int64(0), 0);
  EXPECT_EQ(tables(*pool), beforePrimary);
  EXPECT_EQ(versions(*pool), upTo(10));

  // Undoing version 10 removes dmarc_reports, leaving one table fewer.
  ASSERT_TRUE(MigrateDown(bg(), db.DSN()));
  auto t = tables(*pool);
  EXPECT_FALSE(t.contains("dmarc_reports"));
  EXPECT_EQ(t.size(), beforePrimary.size() - 1);
  EXPECT_EQ(versions(*pool), upTo(9));

  ASSERT_TRUE(MigrateDown(bg(), db.DSN()));
  EXPECT_FALSE(tables(*pool).contains("portal_digest_tracking"));
  EXPECT_EQ(versions(*pool), upTo(8));

  // Migrate reapplies versions 9 through 13 on top of the remaining 8, and the full schema must
  // come back.
  ASSERT_TRUE(Migrate(bg(), db.DSN()));
  expectFullSchema(*pool);
  EXPECT_EQ(versions(*pool), upTo(13));
}

// Every downward block undoes its upward block: all the way down leaves
// only the version table, and up again gives the full schema.
TEST(Migrate, DownToNothingAndUpAgain) {
  testing::TestDatabase db;
  auto pool = db.Pool();
  // v only labels failures. Thirteen calls undo the thirteen versions one at a time, newest first.
  for (int v = 13; v >= 1; --v) {
    auto st = MigrateDown(bg(), db.DSN());
    ASSERT_TRUE(st) << "version " << v << ": " << st.error().Text();
  }
  EXPECT_EQ(tables(*pool), std::set<std::string>{"orvane_schema_migrations"});
  auto cols = pool->QueryRow(bg(), "SELECT count(*) FROM information_schema.columns WHERE table_schema = 'public' "
                                   "AND table_name <> 'orvane_schema_migrations'");
  ASSERT_TRUE(cols);
  EXPECT_EQ(cols->Int64(0), 0);
  // Rolling back with nothing applied is an error with a fixed message, not a silent success.
  auto none = MigrateDown(bg(), db.DSN());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no migration to roll back");

  ASSERT_TRUE(Migrate(bg(), db.DSN()));
  expectFullSchema(*pool);
}

TEST(Migrate, EveryBlockRunsTwice) {
  // Each statement tolerates what it creates or removes already being so.
  testing::TestDatabase db;
  auto pool = db.Pool();
  // The database is already migrated, so each Up block run here is its second run. These scripts
  // run outside migrateUp, so no version is checked or recorded.
  auto files = detail::parseMigrations(EmbeddedMigrations());
  ASSERT_TRUE(files) << files.error().Text();
  for (const auto& m : *files) {
    // WithConn lends one connection, and the whole script runs on it.
    auto st = pool->WithConn(bg(), [&](Conn& c) { return c.ExecScript(bg(), m.Up); });
    EXPECT_TRUE(st) << m.Name << ": " << st.error().Text();
  }
  expectFullSchema(*pool);
  // Down blocks run in reverse version order, each twice. Tables from later migrations are
  // therefore dropped before the ones they build on.
  for (auto it = files->rbegin(); it != files->rend(); ++it) {
    for (int i = 0; i < 2; ++i) {
      auto st = pool->WithConn(bg(), [&](Conn& c) { return c.ExecScript(bg(), it->Down); });
      EXPECT_TRUE(st) << it->Name << " #" << i << ": " << st.error().Text();
    }
  }
  // Only the version table remains; its rows are not inspected here.
  EXPECT_EQ(tables(*pool), std::set<std::string>{"orvane_schema_migrations"});
}

TEST(Migrate, ConcurrentRunsDoNotInterleave) {
  testing::EmptyDatabase db;
  Status a, b;
  // Two full runs race on a fresh database. Both must succeed, and the result must equal a single
  // run: thirteen versions and one seeded config row.
  std::thread ta([&] { a = Migrate(bg(), db.DSN()); });
  std::thread tb([&] { b = Migrate(bg(), db.DSN()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(versions(*db.Pool()), upTo(13));
  auto n = db.Pool()->QueryRow(bg(), "SELECT count(*) FROM mail_config");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Int64(0), 1);
}

TEST(Migrate, FailingMigrationLeavesNoPartialChange) {
  testing::EmptyDatabase db;
  auto pool = db.Pool();
  // Three migrations. The second fails on its last statement, after creating table b and inserting
  // a row into it.
  const std::vector<EmbeddedFile> files = {
      {"0001_a.sql", "-- +migrate Up\nCREATE TABLE a (x int);\n-- +migrate Down\nDROP TABLE a;\n"},
      {"0002_b.sql",
       "-- +migrate Up\nCREATE TABLE b (x int);\nINSERT INTO b VALUES (1);\nINSERT INTO nope VALUES (1);\n"
       "-- +migrate Down\nDROP TABLE b;\n"},
      {"0003_c.sql", "-- +migrate Up\nCREATE TABLE c (x int);\n-- +migrate Down\nDROP TABLE c;\n"},
  };
  auto ms = detail::parseMigrations(files);
  ASSERT_TRUE(ms) << ms.error().Text();
  // migrateUp takes a parsed list and a pool directly, so these files replace the embedded ones.
  auto st = detail::migrateUp(bg(), *pool, *ms);
  ASSERT_FALSE(st);
  // The error names the file and carries the server message with its SQLSTATE.
  EXPECT_EQ(st.error().Text(), "migration 0002_b.sql: ERROR: relation \"nope\" does not exist (SQLSTATE 42P01)");
  // Table b is absent, so the whole second block rolled back and its version went unrecorded.
  // Version 1 stays applied, and 0003 never ran.
  EXPECT_EQ(tables(*pool), (std::set<std::string>{"a", "orvane_schema_migrations"}));
  EXPECT_EQ(versions(*pool), upTo(1));

  // A failing downward block changes nothing either.
  const std::vector<EmbeddedFile> badDown = {
      {"0001_a.sql", "-- +migrate Up\nCREATE TABLE a (x int);\n-- +migrate Down\nDROP TABLE a;\nSELECT 1/0;\n"},
  };
  auto md = detail::parseMigrations(badDown);
  ASSERT_TRUE(md);
  // Rolls back the highest applied version, 1, using this list's Down block, which drops a and
  // then divides by zero.
  st = detail::migrateDown(bg(), *pool, *md);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rollback 0001_a.sql: ERROR: division by zero (SQLSTATE 22012)");
  // Table a survives, so the DROP was undone along with the failing statement.
  EXPECT_EQ(tables(*pool), (std::set<std::string>{"a", "orvane_schema_migrations"}));
  EXPECT_EQ(versions(*pool), upTo(1));

  // Versions at or below the highest applied one are skipped.
  const std::vector<EmbeddedFile> later = {
      {"0001_a.sql", "-- +migrate Up\nSELECT 1/0;\n-- +migrate Down\n"},
      {"0004_d.sql", "-- +migrate Up\nCREATE TABLE d (x int);\n-- +migrate Down\nDROP TABLE d;\n"},
  };
  auto ml = detail::parseMigrations(later);
  ASSERT_TRUE(ml);
  // The highest applied version is 1, so the division by zero in 0001 never executes. Version 4
  // applies after 1, leaving a gap that is allowed.
  st = detail::migrateUp(bg(), *pool, *ml);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(versions(*pool), (std::vector<int64_t>{1, 4}));
}

TEST(Migrate, ParseRejectsMalformedFiles) {
  struct Case {
    std::vector<EmbeddedFile> files;
    std::string want;
  };
  // Each case pairs a malformed input with its exact error text. "0001_a.sql" and "1_b.sql" both
  // parse to version 1, so leading zeros do not make versions differ.
  const Case cases[] = {
      {{{"0001_x.sql", "CREATE TABLE x ();\n-- +migrate Down\n"}},
       "migration 0001_x.sql: misplaced \"-- +migrate Down\" line"},
      {{{"0001_x.sql", "CREATE TABLE x ();\n"}}, "migration 0001_x.sql: no \"-- +migrate Up\" line"},
      {{{"0001_x.sql", "-- +migrate Up\nCREATE TABLE x ();\n"}}, "migration 0001_x.sql: no \"-- +migrate Down\" line"},
      {{{"0001_x.sql", "-- +migrate Up\n-- +migrate Down\n-- +migrate Up\n"}},
       "migration 0001_x.sql: misplaced \"-- +migrate Up\" line"},
      {{{"init.sql", "-- +migrate Up\n-- +migrate Down\n"}},
       "migration init.sql: name does not start with a version number"},
      {{{"0001_a.sql", "-- +migrate Up\n-- +migrate Down\n"}, {"1_b.sql", "-- +migrate Up\n-- +migrate Down\n"}},
       "migrations 0001_a.sql and 1_b.sql have the same version"},
  };
  for (const auto& c : cases) {
    auto r = detail::parseMigrations(c.files);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Valid files given out of order. Per the checks below, the result comes back sorted by version,
  // and text before the Up marker is dropped. Marker lines may carry surrounding spaces and a CRLF
  // ending. A block ends at the next marker or at end of file, with no newline added, as "DOWN;"
  // shows.
  auto ok = detail::parseMigrations(std::vector<EmbeddedFile>{
      {"0002_b.sql", "-- comment before\n  -- +migrate Up  \r\nUP;\n-- +migrate Down\nDOWN;"},
      {"0001_a.sql", "-- +migrate Up\n-- +migrate Down\n"}});
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Version, 1);
  EXPECT_EQ((*ok)[1].Name, "0002_b.sql");
  EXPECT_EQ((*ok)[1].Up, "UP;\n");
  EXPECT_EQ((*ok)[1].Down, "DOWN;");
}

TEST(Migrate, EmbeddedFilesAreTheTen) {
  std::vector<std::string> names;
  // Embedded order must match kFileNames exactly. Parsed versions must then run 1, 2, 3 and so on,
  // each equal to its position plus one.
  for (const auto& f : EmbeddedMigrations()) names.emplace_back(f.Name);
  EXPECT_EQ(names, kFileNames);
  auto ms = detail::parseMigrations(EmbeddedMigrations());
  ASSERT_TRUE(ms) << ms.error().Text();
  for (size_t i = 0; i < ms->size(); ++i) EXPECT_EQ((*ms)[i].Version, static_cast<int64_t>(i + 1));
}

TEST(Migrate, OpenFailures) {
  // The socket directory does not exist, so the string parses as a DSN but connecting fails at the
  // ping.
  const std::string dead = "host=/nonexistent-socket-dir dbname=x sslmode=disable";
  auto up = Migrate(bg(), dead);
  ASSERT_FALSE(up);
  // Migrate prefixes open errors with "open db for migrate:", while MigrateDown's error begins
  // directly with "ping:".
  EXPECT_TRUE(up.error().Text().starts_with("open db for migrate: ping: connection to server on socket "))
      << up.error().Text();
  auto down = MigrateDown(bg(), dead);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Text().starts_with("ping: connection to server on socket ")) << down.error().Text();
  // A string that is not a DSN fails earlier, while parsing.
  auto bad = Migrate(bg(), "nonsense");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("open db for migrate: parse DSN: ")) << bad.error().Text();
}

TEST(Migrate, EmptyConnStringMeansEnvironment) {
  testing::EmptyDatabase db;
  // Saves any existing value so the process environment can be restored for later tests.
  const char* old = std::getenv("ORVANE_DB_URL");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("ORVANE_DB_URL", db.DSN().c_str(), 1);
  // An empty connection string makes Migrate take the DSN from ORVANE_DB_URL.
  auto st = Migrate(bg(), "");
  // Restores the variable before any ASSERT, since a failed ASSERT returns early and would skip
  // the restore.
  if (saved) ::setenv("ORVANE_DB_URL", saved->c_str(), 1);
  else ::unsetenv("ORVANE_DB_URL");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(versions(*db.Pool()), upTo(13));
}

// ---- dump ----

class TempDir {
 public:
  // mkdtemp replaces the X's in the buffer with a unique suffix and creates the directory. The
  // resulting path is copied into path_ before t goes out of scope.
  TempDir() {
    char t[] = "/tmp/orvane-dump-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  // Removes the directory and everything under it when the test ends.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Reads a whole file as raw bytes, so comparisons are exact, line endings included.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps only the permission and special bits, dropping the file-type bits. For example, a
// directory with st_mode 040755 yields 0755.
mode_t modeOf(const std::string& p) {
  struct stat sb {};
  ::stat(p.c_str(), &sb);
  return sb.st_mode & 07777;
}

TEST(CopyEmbeddedMigrationsTo, WritesTheTenFilesUnchanged) {
  TempDir tmp;
  // A fixed umask of 022 makes the expected modes predictable: 0755 for directories and 0644 for
  // files. It is restored right after both copy calls, before any ASSERT can return early.
  mode_t oldMask = ::umask(022);
  std::string dir = tmp.Path() + "/nested/migrations";
  // Missing parent directories are created, so the nested path need not exist beforehand.
  auto st = CopyEmbeddedMigrationsTo(dir);
  auto again = CopyEmbeddedMigrationsTo(dir + "/");  // existing folder, files overwritten
  ::umask(oldMask);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(modeOf(tmp.Path() + "/nested"), 0755u);
  EXPECT_EQ(modeOf(dir), 0755u);
  std::vector<std::string> written;
  // directory_iterator order is unspecified, so the names are sorted before being compared with
  // kFileNames.
  for (const auto& e : fs::directory_iterator(dir)) written.push_back(e.path().filename());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, kFileNames);
  // Each written copy must be byte-identical to the matching migration file in the source tree.
  const fs::path source = fs::path(orvane::testing::SourceDir()) / "internal/database/migrations";
  for (const auto& name : kFileNames) {
    SCOPED_TRACE(name);
    std::string got = slurp(fs::path(dir) / name);
    EXPECT_EQ(got, slurp(source / name));
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(modeOf(dir + "/" + name), 0644u);
  }
}

TEST(CopyEmbeddedMigrationsTo, StopsAtFirstError) {
  TempDir tmp;
  std::string file = tmp.Path() + "/plain";
  // A regular file sits where a directory would have to be created. The temporary ofstream closes
  // at the end of the statement, so the file exists before the copy runs.
  std::ofstream(file) << "x";
  auto st = CopyEmbeddedMigrationsTo(file + "/sub");
  ASSERT_FALSE(st);
  // The error names the path component that could not be made a directory, not the requested path.
  EXPECT_EQ(st.error().Text(), "mkdir " + file + ": not a directory");

  std::string dir = tmp.Path() + "/out";
  // A directory under the third file's name makes opening that file for writing fail.
  fs::create_directories(dir + "/0003_quarantine.sql");  // in the way of the third file
  st = CopyEmbeddedMigrationsTo(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + dir + "/0003_quarantine.sql: is a directory");
  // Files are written one at a time in version order. The first two exist, and nothing after the
  // failing one is written.
  EXPECT_TRUE(fs::is_regular_file(dir + "/0001_init.sql"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/0002_dkim.sql"));
  EXPECT_FALSE(fs::exists(dir + "/0004_portal_imap.sql"));
}

}  // namespace
}  // namespace orvane::database
