// The signed-in portal routes (own quarantine, filters, preferences,
// aliases) and the public alias confirmation page, through a real server,
// database, blob folder and audit log, with a recording sendmail on PATH.
// Users carry portal tokens from the portal signer; one test signs in
// through the real IMAP flow first.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/handlers/portal.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/domains/repo.hpp"
#include "internal/services/mailfilters/filters.hpp"
#include "internal/services/portalaliases/aliases.hpp"
#include "internal/services/portalprefs/prefs.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "tests/platform/mail/mailcheck.hpp"
#include "tests/support/imap_script.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace stdfs = std::filesystem;

const std::string kAlice = "alice@example.com";
const std::string kBob = "bob@example.com";
const std::string kNotFound = R"({"error":"not_found"})";
const std::string kInvalidID = R"({"error":"invalid id"})";

class PortalSelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signer.Secret = std::string(32, 'p');
    signer.Audience = std::string(session::kPortalAudience);
    signer.TTL = session::kPortalTTL;
    quarantineRepo = quarantine::New(db.Pool(), tmp / "quarantine", "local");
    filterRepo = mailfilters::New(db.Pool());
    aliasRepo = portalaliases::New(db.Pool());
    mailer = std::make_shared<portalaliases::Mailer>(portalaliases::Mailer{.PortalBase = "http://portal.test//"});
    domainRepo = domains::New(db.Pool());
    handler = std::make_unique<PortalHandler>(PortalDeps{
        .Domains = domainRepo,
        .Quarantine = quarantineRepo,
        .Audit = audit::New(db.Pool()),
        .Signer = &signer,
        .Pool = db.Pool(),
        .Filters = filterRepo,
        .Prefs = portalprefs::New(db.Pool()),
        .Aliases = aliasRepo,
        .AliasMailer = mailer,
    });
    engine.Use(http::PanicRecovery());
    auto root = engine.Root();
    handler->Register(root);
    server = std::make_unique<orvane::testing::LiveServer>(engine);
    server->Start();
    bin.Add("sendmail");
  }
  void TearDown() override { server->Stop(); }

  // A request as `user` (bearer token); no user: no credentials.
  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& user = "",
                            const std::string& body = "", std::vector<std::pair<std::string, std::string>> hdrs = {}) {
    http::ClientRequest r;
    r.Method = method;
    r.URL = server->URL() + target;
    r.Body = body;
    if (!body.empty()) r.Header.Set("Content-Type", "application/json");
    if (!user.empty()) r.Header.Set("Authorization", "Bearer " + signer.Issue(user)->Text);
    for (const auto& [k, v] : hdrs) r.Header.Set(k, v);
    auto res = http::Client().Do(Context::WithTimeout(ctx, 60s), r);
    if (!res) throw std::runtime_error(res.error().Text());
    return *res;
  }

  quarantine::Message store(const std::string& recipient, const std::string& subject) {
    const std::string raw = "From: s@example.net\r\nTo: " + recipient + "\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
    auto m = quarantineRepo->Store(ctx, {.Sender = "s@example.net", .Recipient = recipient, .Subject = subject}, raw);
    if (!m) throw std::runtime_error(m.error().Text());
    return *m;
  }
  // Makes `alias` a confirmed alias of `primary`.
  int64_t confirmedAlias(const std::string& primary, const std::string& alias) {
    auto c = aliasRepo->Create(ctx, primary, alias);
    if (!c) throw std::runtime_error(c.error().Text());
    if (auto ok = aliasRepo->Confirm(ctx, c->Token); !ok) throw std::runtime_error(ok.error().Text());
    return c->Stored.ID;
  }
  json::Value parse(const std::string& body) {
    auto v = json::Parse(body);
    if (!v) throw std::runtime_error(v.error().Text() + ": " + body);
    return *v;
  }
  std::string field(const std::string& body, std::string_view key) {
    auto v = parse(body);
    const json::Value* f = v.Find(key);
    return f == nullptr ? "<absent>" : f->IsString() ? f->AsString() : f->Encode();
  }
  // The subjects of a {"messages": [...]} answer, in order.
  std::vector<std::string> subjects(const std::string& body) {
    std::vector<std::string> out;
    auto v = parse(body);
    for (const auto& m : v.Find("messages")->Items()) out.push_back(m.Find("subject")->AsString());
    return out;
  }
  // "actor|action|subject|detail" of every audit row, oldest first.
  std::vector<std::string> auditRows() {
    auto rows = db.Pool()->Query(ctx,
                                 "SELECT actor, action, coalesce(subject, '<null>'), coalesce(detail::text, '<null>')"
                                 " FROM audit_log ORDER BY id");
    if (!rows) throw std::runtime_error(rows.error().Text());
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(fmt::format("{}|{}|{}|{}", r.Text(0), r.Text(1), r.Text(2), r.Text(3)));
    return out;
  }
  std::string statusOf(int64_t id) {
    auto m = quarantineRepo->Get(ctx, id);
    if (!m) throw std::runtime_error(m.error().Text());
    return m->Status;
  }
  // A JSON text as the audit log's JSONB column writes it back.
  std::string canon(const std::string& js) {
    auto r = db.Pool()->QueryRow(ctx, "SELECT $1::jsonb::text", {js});
    if (!r) throw std::runtime_error(r.error().Text());
    return std::string(r->Text(0));
  }

  Context ctx = Context::Background();
  orvane::testing::StandIns bin;
  orvane::testing::TestDatabase db;
  orvane::testing::TempDir tmp{"orvane-portal"};
  session::Signer signer;
  std::shared_ptr<quarantine::PGRepo> quarantineRepo;
  std::shared_ptr<mailfilters::PGRepo> filterRepo;
  std::shared_ptr<portalaliases::PGRepo> aliasRepo;
  std::shared_ptr<portalaliases::Mailer> mailer;
  std::shared_ptr<domains::Repo> domainRepo;
  std::unique_ptr<PortalHandler> handler;
  http::Engine engine;
  std::unique_ptr<orvane::testing::LiveServer> server;
};

// -- quarantine ------------------------------------------------------------------

TEST_F(PortalSelfTest, ListShowsOwnAndConfirmedAliasMessagesOnly) {
  store("Alice@Example.COM", "capitals");         // lower-cases to alice: hers
  store("alice@example.com ", "trailing space");  // not trimmed: nobody's
  store("shared@example.com", "confirmed alias");
  store("pending@example.com", "pending alias");
  store(kBob, "bob's");
  confirmedAlias(kAlice, "Shared@Example.com");
  ASSERT_TRUE(aliasRepo->Create(ctx, kAlice, "pending@example.com"));
  confirmedAlias(kBob, "team@example.com");
  // Rows the portal never writes: an empty alias and the user's own
  // address are skipped, not repeated.
  ASSERT_TRUE(db.Pool()->Exec(ctx,
                              "INSERT INTO portal_digest_aliases (primary_email, alias_email, confirmed) VALUES"
                              " ('alice@example.com', '', true), ('ALICE@example.com', 'alice@example.com', true)"));

  auto res = call("GET", "/portal/quarantine", kAlice);
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(field(res.Body, "recipients"), R"(["alice@example.com","shared@example.com"])");
  EXPECT_EQ(subjects(res.Body), (std::vector<std::string>{"confirmed alias", "capitals"}));  // newest first

  // Bob sees his own and his alias's only; the limit is read as the administrator's list does.
  auto bob = call("GET", "/portal/quarantine?limit=abc", kBob);
  ASSERT_EQ(bob.Status, 200);
  EXPECT_EQ(subjects(bob.Body), std::vector<std::string>{"bob's"});
  EXPECT_EQ(field(bob.Body, "recipients"), R"(["bob@example.com","team@example.com"])");
  auto one = call("GET", "/portal/quarantine?limit=1", kAlice);
  EXPECT_EQ(subjects(one.Body), std::vector<std::string>{"confirmed alias"});

  // A user with nothing held gets an empty list, not null.
  auto carol = call("GET", "/portal/quarantine", "carol@example.com");
  EXPECT_EQ(carol.Body, R"({"messages":[],"recipients":["carol@example.com"]})");

  // Without a session nothing is shown.
  auto anon = call("GET", "/portal/quarantine");
  EXPECT_EQ(anon.Status, 401);
  EXPECT_EQ(anon.Body, R"({"error":"not_authenticated"})");
}

TEST_F(PortalSelfTest, MessageAccessIsConfinedToTheRecipientSet) {
  auto own = store("Alice@Example.COM", "own");
  auto spaced = store("alice@example.com ", "spaced");
  auto shared = store("shared@example.com", "shared");
  auto bobs = store(kBob, "bob's");
  confirmedAlias(kAlice, "shared@example.com");

  auto res = call("GET", "/portal/quarantine/" + std::to_string(own.ID), kAlice);
  ASSERT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, json::Encode(own));
  EXPECT_EQ(call("GET", "/portal/quarantine/" + std::to_string(shared.ID), kAlice).Status, 200);

  EXPECT_EQ(call("GET", "/portal/quarantine/abc", kAlice).Body, kInvalidID);
  EXPECT_EQ(call("GET", "/portal/quarantine/abc", kAlice).Status, 400);
  for (const std::string& id : std::vector<std::string>{std::string("-1"), std::string("0"), std::string("999999"), std::to_string(bobs.ID),
                               std::to_string(spaced.ID)}) {
    for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""}, {"GET", "/body"}, {"POST", "/release"}, {"POST", "/discard"}}) {
      auto r = call(method, "/portal/quarantine/" + id + suffix, kAlice);
      EXPECT_EQ(r.Status, 404) << method << " " << id << suffix;
      EXPECT_EQ(r.Body, kNotFound) << method << " " << id << suffix;
    }
  }
  // Nothing was sent or changed for those.
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
  EXPECT_EQ(statusOf(bobs.ID), "quarantined");
  EXPECT_TRUE(stdfs::exists(quarantineRepo->BlobPath(bobs)));
}

TEST_F(PortalSelfTest, DownloadStreamsOwnBlob) {
  auto own = store(kAlice, "own");
  auto res = call("GET", "/portal/quarantine/" + std::to_string(own.ID) + "/body", kAlice);
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(res.Header.Get("Content-Type"), "message/rfc822");
  EXPECT_EQ(res.Header.Get("Content-Disposition"), "attachment; filename=\"" + own.BlobID.substr(0, 16) + ".eml\"");
  EXPECT_EQ(res.Body, orvane::testing::ReadFile(quarantineRepo->BlobPath(own)));

  stdfs::remove(quarantineRepo->BlobPath(own));
  auto gone = call("GET", "/portal/quarantine/" + std::to_string(own.ID) + "/body", kAlice);
  EXPECT_EQ(gone.Status, 404);
  EXPECT_EQ(field(gone.Body, "error").rfind("blob not available on this node: open ", 0), 0u) << gone.Body;
}

TEST_F(PortalSelfTest, ReleaseSendsThenMarksAndAudits) {
  auto own = store("Alice@Example.com", "own");
  const std::string path = "/portal/quarantine/" + std::to_string(own.ID) + "/release";

  // A failing sendmail leaves the message held.
  bin.Add("sendmail", {.ExitCode = 1, .Stderr = "no queue\n"});
  auto failed = call("POST", path, kAlice);
  EXPECT_EQ(failed.Status, 502);
  EXPECT_EQ(failed.Body, R"json({"error":"sendmail failed: sendmail Alice@Example.com: exit status 1 (no queue)"})json");
  EXPECT_EQ(statusOf(own.ID), "quarantined");

  bin.Add("sendmail");
  bin.Clear();
  auto res = call("POST", path, kAlice);
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(field(res.Body, "status"), "released");
  EXPECT_EQ(field(res.Body, "released_by"), kAlice);
  auto calls = bin.CallsTo("sendmail");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"-i", "--", "Alice@Example.com"}));
  EXPECT_EQ(calls[0].Stdin, orvane::testing::ReadFile(quarantineRepo->BlobPath(own)));
  EXPECT_EQ(auditRows(), std::vector<std::string>{kAlice + "|portal.release|" + own.BlobID.substr(0, 16) + "|" +
                                                  canon(res.Body)});

  // Again: handed over once more, then refused as no longer held.
  auto again = call("POST", path, kAlice);
  EXPECT_EQ(again.Status, 500);
  EXPECT_EQ(again.Body, R"({"error":"message not in a releasable/discardable state"})");
  EXPECT_EQ(bin.CallsTo("sendmail").size(), 2u);
  EXPECT_EQ(auditRows().size(), 1u);
}

TEST_F(PortalSelfTest, DiscardMarksRemovesBlobAndAudits) {
  auto own = store(kAlice, "own");
  const std::string path = "/portal/quarantine/" + std::to_string(own.ID) + "/discard";
  auto res = call("POST", path, kAlice);
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(field(res.Body, "status"), "discarded");
  EXPECT_EQ(field(res.Body, "discarded_by"), kAlice);
  EXPECT_FALSE(stdfs::exists(quarantineRepo->BlobPath(own)));
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
  EXPECT_EQ(auditRows(), std::vector<std::string>{kAlice + "|portal.discard|" + own.BlobID.substr(0, 16) + "|" +
                                                  canon(res.Body)});
  auto again = call("POST", path, kAlice);
  EXPECT_EQ(again.Status, 500);
  EXPECT_EQ(again.Body, R"({"error":"message not in a releasable/discardable state"})");
}

// -- filters -----------------------------------------------------------------------

TEST_F(PortalSelfTest, SenderFiltersAreForcedToTheUserAndConfined) {
  // An administrator's global rule and Bob's own rule.
  mailfilters::SenderFilter global;
  global.ListType = "blacklist";
  global.MatchType = "sender_domain";
  global.Value = "spam.example";
  auto g = filterRepo->CreateSender(ctx, global);
  ASSERT_TRUE(g) << g.error().Text();
  mailfilters::SenderFilter bobs;
  bobs.UserEmail = kBob;
  bobs.ListType = "whitelist";
  bobs.MatchType = "sender";
  bobs.Value = "friend@example.net";
  auto b = filterRepo->CreateSender(ctx, bobs);
  ASSERT_TRUE(b);

  // domain_id and another user_email in the body are overruled.
  auto created = call("POST", "/portal/sender-filters", kAlice,
                      R"({"domain_id":3,"user_email":"bob@example.com","list_type":"whitelist",)"
                      R"("match_type":"sender","value":" Boss@Example.net ","active":true})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  EXPECT_EQ(field(created.Body, "domain_id"), "<absent>");
  EXPECT_EQ(field(created.Body, "user_email"), kAlice);
  EXPECT_EQ(field(created.Body, "value"), "Boss@Example.net");
  EXPECT_EQ(field(created.Body, "action"), "reject");
  const int64_t id = *parse(created.Body).Find("id")->AsInt64();

  auto invalid = call("POST", "/portal/sender-filters", kAlice, R"({"list_type":"x","match_type":"ip","value":"1.2.3.4"})");
  EXPECT_EQ(invalid.Status, 400);
  EXPECT_EQ(invalid.Body, R"({"error":"invalid filter: list_type must be whitelist or blacklist"})");
  EXPECT_EQ(call("POST", "/portal/sender-filters", kAlice, R"({"value":5})").Status, 400);

  auto list = call("GET", "/portal/sender-filters", kAlice);
  ASSERT_EQ(list.Status, 200);
  EXPECT_EQ(list.Body, "{\"filters\":[" + created.Body + "]}");

  // Someone else's rule, a global one, and missing ids all look alike.
  const std::string body = R"({"list_type":"blacklist","match_type":"ip","value":"10.0.0.0/8"})";
  for (int64_t other : {g->ID, b->ID, int64_t{-1}, int64_t{424242}}) {
    auto put = call("PUT", "/portal/sender-filters/" + std::to_string(other), kAlice, body);
    EXPECT_EQ(put.Status, 404) << other;
    EXPECT_EQ(put.Body, kNotFound);
    auto del = call("DELETE", "/portal/sender-filters/" + std::to_string(other), kAlice);
    EXPECT_EQ(del.Status, 404) << other;
    EXPECT_EQ(del.Body, kNotFound);
  }
  EXPECT_TRUE(filterRepo->GetSender(ctx, g->ID));
  EXPECT_TRUE(filterRepo->GetSender(ctx, b->ID));
  EXPECT_EQ(call("PUT", "/portal/sender-filters/abc", kAlice, body).Body, kInvalidID);
  EXPECT_EQ(call("DELETE", "/portal/sender-filters/abc", kAlice).Body, kInvalidID);

  auto put = call("PUT", "/portal/sender-filters/" + std::to_string(id), kAlice,
                  R"({"user_email":"","domain_id":7,"list_type":"blacklist","match_type":"ip","value":"10.0.0.0/8"})");
  ASSERT_EQ(put.Status, 200) << put.Body;
  EXPECT_EQ(field(put.Body, "user_email"), kAlice);
  EXPECT_EQ(field(put.Body, "domain_id"), "<absent>");
  EXPECT_EQ(field(put.Body, "value"), "10.0.0.0/8");
  EXPECT_EQ(field(put.Body, "active"), "false");
  auto badPut = call("PUT", "/portal/sender-filters/" + std::to_string(id), kAlice, R"({"list_type":"blacklist"})");
  EXPECT_EQ(badPut.Status, 400);
  EXPECT_EQ(badPut.Body, R"({"error":"invalid filter: value is required"})");

  auto del = call("DELETE", "/portal/sender-filters/" + std::to_string(id), kAlice);
  EXPECT_EQ(del.Status, 204);
  EXPECT_EQ(del.Body, "");
  EXPECT_EQ(auditRows(), (std::vector<std::string>{
                             kAlice + "|portal.sender_filter.create|Boss@Example.net|" + canon(created.Body),
                             kAlice + "|portal.sender_filter.update|10.0.0.0/8|" + canon(put.Body),
                             kAlice + "|portal.sender_filter.delete|" + std::to_string(id) + "|" +
                                 canon(R"({"id":)" + std::to_string(id) + "}"),
                         }));
  EXPECT_EQ(call("GET", "/portal/sender-filters", kAlice).Body, R"({"filters":[]})");
}

TEST_F(PortalSelfTest, ContentFiltersAreUserScopedAndConfined) {
  mailfilters::ContentFilter global;
  global.Scope = "global";
  global.FilterType = "subject_keyword";
  global.Pattern = "viagra";
  auto g = filterRepo->CreateContent(ctx, global);
  ASSERT_TRUE(g) << g.error().Text();
  mailfilters::ContentFilter bobs;
  bobs.Scope = "user";
  bobs.UserEmail = kBob;
  bobs.FilterType = "sender";
  bobs.Pattern = "x";
  auto b = filterRepo->CreateContent(ctx, bobs);
  ASSERT_TRUE(b);

  auto created = call("POST", "/portal/content-filters", kAlice,
                      R"({"scope":"global","domain_id":3,"user_email":"bob@example.com",)"
                      R"("filter_type":"subject_keyword","pattern":" lottery "})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  EXPECT_EQ(field(created.Body, "scope"), "user");
  EXPECT_EQ(field(created.Body, "user_email"), kAlice);
  EXPECT_EQ(field(created.Body, "domain_id"), "<absent>");
  EXPECT_EQ(field(created.Body, "pattern"), "lottery");
  EXPECT_EQ(field(created.Body, "priority"), "100");
  const int64_t id = *parse(created.Body).Find("id")->AsInt64();

  auto bad = call("POST", "/portal/content-filters", kAlice, R"({"filter_type":"sender","match_mode":"regex","pattern":"("})");
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(field(bad.Body, "error").rfind("invalid filter: invalid regex: ", 0), 0u) << bad.Body;

  EXPECT_EQ(call("GET", "/portal/content-filters", kAlice).Body, "{\"filters\":[" + created.Body + "]}");

  const std::string body = R"({"filter_type":"sender","pattern":"y"})";
  for (int64_t other : {g->ID, b->ID, int64_t{-1}}) {
    auto put = call("PUT", "/portal/content-filters/" + std::to_string(other), kAlice, body);
    EXPECT_EQ(put.Status, 404) << other;
    EXPECT_EQ(put.Body, kNotFound);
    EXPECT_EQ(call("DELETE", "/portal/content-filters/" + std::to_string(other), kAlice).Status, 404);
  }
  auto stillGlobal = filterRepo->GetContent(ctx, g->ID);
  ASSERT_TRUE(stillGlobal);
  EXPECT_EQ(stillGlobal->Pattern, "viagra");

  auto put = call("PUT", "/portal/content-filters/" + std::to_string(id), kAlice,
                  R"({"scope":"domain","domain_id":9,"filter_type":"header_match","header_name":"X-Spam","pattern":"yes"})");
  ASSERT_EQ(put.Status, 200) << put.Body;
  EXPECT_EQ(field(put.Body, "scope"), "user");
  EXPECT_EQ(field(put.Body, "domain_id"), "<absent>");
  EXPECT_EQ(field(put.Body, "header_name"), "X-Spam");
  auto del = call("DELETE", "/portal/content-filters/" + std::to_string(id), kAlice);
  EXPECT_EQ(del.Status, 204);
  EXPECT_EQ(call("DELETE", "/portal/content-filters/x1", kAlice).Body, kInvalidID);
  EXPECT_EQ(auditRows(), (std::vector<std::string>{
                             kAlice + "|portal.content_filter.create|lottery|" + canon(created.Body),
                             kAlice + "|portal.content_filter.update|yes|" + canon(put.Body),
                             kAlice + "|portal.content_filter.delete|" + std::to_string(id) + "|" +
                                 canon(R"({"id":)" + std::to_string(id) + "}"),
                         }));
}

// -- preferences ---------------------------------------------------------------------

TEST_F(PortalSelfTest, PrefsDefaultsAndFullReplacement) {
  auto first = call("GET", "/portal/prefs", kAlice);
  ASSERT_EQ(first.Status, 200) << first.Body;
  EXPECT_EQ(first.Body.rfind(R"({"email":"alice@example.com","spam_threshold":0,"reject_threshold":0,)"
                             R"("greylist_off":false,"digest_off":false,"created_at":")", 0), 0u) << first.Body;
  EXPECT_EQ(db.Pool()->QueryRow(ctx, "SELECT count(*) FROM portal_user_prefs")->Int64(0), 1);

  auto full = call("PUT", "/portal/prefs", kAlice,
                   R"({"email":"bob@example.com","spam_threshold":6.5,"reject_threshold":15,"greylist_off":true,)"
                   R"("digest_interval":"weekly","digest_send_time":"07:00","created_at":"2001-01-01T00:00:00Z"})");
  ASSERT_EQ(full.Status, 200) << full.Body;
  EXPECT_EQ(field(full.Body, "email"), kAlice);
  EXPECT_EQ(field(full.Body, "spam_threshold"), "6.5");
  EXPECT_EQ(field(full.Body, "digest_interval"), "weekly");
  EXPECT_EQ(field(full.Body, "created_at"), field(first.Body, "created_at"));

  auto only = call("PUT", "/portal/prefs", kAlice, R"({"digest_off":true})");
  ASSERT_EQ(only.Status, 200) << only.Body;
  EXPECT_EQ(field(only.Body, "digest_off"), "true");
  EXPECT_EQ(field(only.Body, "spam_threshold"), "0");
  EXPECT_EQ(field(only.Body, "reject_threshold"), "0");
  EXPECT_EQ(field(only.Body, "greylist_off"), "false");
  EXPECT_EQ(field(only.Body, "digest_interval"), "<absent>");
  EXPECT_EQ(field(only.Body, "digest_send_time"), "<absent>");
  EXPECT_EQ(call("GET", "/portal/prefs", kAlice).Body, only.Body);
  // Bob's mailbox was never touched.
  EXPECT_EQ(db.Pool()->QueryRow(ctx, "SELECT count(*) FROM portal_user_prefs")->Int64(0), 1);

  EXPECT_EQ(call("PUT", "/portal/prefs", kAlice, R"({"digest_off":"yes"})").Status, 400);
  EXPECT_EQ(auditRows(), (std::vector<std::string>{kAlice + "|portal.prefs.update|" + kAlice + "|" + canon(full.Body),
                                                   kAlice + "|portal.prefs.update|" + kAlice + "|" + canon(only.Body)}));
}

// -- aliases -------------------------------------------------------------------------

TEST_F(PortalSelfTest, AliasRequestMailConfirmAndEffectOnTheQuarantine) {
  store("shared@example.com", "for the team");
  auto res = call("POST", "/portal/aliases", kAlice, R"({"alias_email":" Shared@Example.com "})");
  ASSERT_EQ(res.Status, 201) << res.Body;
  EXPECT_EQ(field(res.Body, "alias_email"), "shared@example.com");
  EXPECT_EQ(field(res.Body, "primary_email"), kAlice);
  EXPECT_EQ(field(res.Body, "confirmed"), "false");
  EXPECT_EQ(res.Body.find("token"), std::string::npos);
  const std::string aliasID = field(res.Body, "id");

  // The mail reached the alias address with the link.
  auto calls = bin.CallsTo("sendmail");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"-t", "-i"}));
  orvane::testing::ParsedMail mail(calls[0].Stdin);
  EXPECT_EQ(mail.Get("from"), "noreply");
  EXPECT_EQ(mail.Get("to"), "shared@example.com");
  auto links = mail.All("link");
  ASSERT_EQ(links.size(), 1u);
  const std::string prefix = "http://portal.test/portal/aliases/confirm?token=";
  ASSERT_EQ(links[0].rfind(prefix, 0), 0u) << links[0];
  const std::string token = links[0].substr(prefix.size());
  EXPECT_EQ(token.size(), 43u);

  // Pending: listed, but the quarantine stays Alice's own.
  EXPECT_EQ(field(call("GET", "/portal/aliases", kAlice).Body, "aliases"), "[" + res.Body + "]");
  EXPECT_EQ(subjects(call("GET", "/portal/quarantine", kAlice).Body), std::vector<std::string>{});

  auto page = call("GET", "/portal/aliases/confirm?token=" + token);
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_EQ(page.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Body.find("Zuordnung best\xC3\xA4tigt"), std::string::npos);
  EXPECT_NE(page.Body.find("Alias mapping confirmed."), std::string::npos);
  EXPECT_NE(page.Body.find("#10B981"), std::string::npos);
  EXPECT_NE(page.Body.find("<strong>shared@example.com</strong> ist jetzt mit <strong>alice@example.com</strong> "
                           "verkn\xC3\xBCpft."),
            std::string::npos)
      << page.Body;
  EXPECT_NE(page.Body.find("Quarant\xC3\xA4ne-Eintr\xC3\xA4ge f\xC3\xBCr diese Adresse erscheinen ab sofort in Ihrem "
                           "Portal."),
            std::string::npos);

  auto confirmed = call("GET", "/portal/aliases", kAlice);
  EXPECT_NE(confirmed.Body.find(R"("alias_email":"shared@example.com","confirmed":true,"confirmed_at":")"),
            std::string::npos)
      << confirmed.Body;
  EXPECT_EQ(subjects(call("GET", "/portal/quarantine", kAlice).Body), std::vector<std::string>{"for the team"});

  // The link works once.
  auto spent = call("GET", "/portal/aliases/confirm?token=" + token);
  EXPECT_EQ(spent.Status, 404);
  EXPECT_EQ(spent.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(spent.Body.find("Link ung\xC3\xBCltig oder bereits verwendet"), std::string::npos);
  EXPECT_NE(spent.Body.find("Link is invalid or has already been used."), std::string::npos);
  EXPECT_NE(spent.Body.find("#EF4444"), std::string::npos);
  EXPECT_EQ(spent.Body.find("<strong>"), std::string::npos);

  // Asking again makes it pending: the shared quarantine disappears.
  auto again = call("POST", "/portal/aliases", kAlice, R"({"alias_email":"shared@example.com"})");
  ASSERT_EQ(again.Status, 201);
  EXPECT_EQ(field(again.Body, "id"), aliasID);
  EXPECT_EQ(field(again.Body, "confirmed"), "false");
  EXPECT_EQ(subjects(call("GET", "/portal/quarantine", kAlice).Body), std::vector<std::string>{});

  auto rows = auditRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], kAlice + "|portal.alias.request|shared@example.com|" + canon(res.Body));
  EXPECT_EQ(rows[1].rfind("shared@example.com|portal.alias.confirm|alice@example.com|{", 0), 0u) << rows[1];
  EXPECT_NE(rows[1].find(R"("confirmed": true)"), std::string::npos) << rows[1];
  EXPECT_EQ(rows[2], kAlice + "|portal.alias.request|shared@example.com|" + canon(again.Body));
}

TEST_F(PortalSelfTest, AliasRequestErrors) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"alias_email":" ALICE@example.com "})", 400, R"({"error":"same_address"})"},
      {R"({"alias_email":"nobody"})", 400, R"({"error":"invalid alias: alias must look like an email address"})"},
      {R"({"alias_email":"a\n@example.com"})", 400,
       R"({"error":"invalid alias: alias must look like an email address"})"},
      {R"({})", 400,
       R"({"error":"Key: 'aliasRequest.AliasEmail' Error:Field validation for 'AliasEmail' failed on the 'required' tag"})"},
      {R"({"alias_email":""})", 400,
       R"({"error":"Key: 'aliasRequest.AliasEmail' Error:Field validation for 'AliasEmail' failed on the 'required' tag"})"},
  };
  for (const auto& c : cases) {
    auto res = call("POST", "/portal/aliases", kAlice, c.body);
    EXPECT_EQ(res.Status, c.status) << c.body;
    EXPECT_EQ(res.Body, c.answer) << c.body;
  }
  EXPECT_EQ(call("POST", "/portal/aliases", kAlice, R"({"alias_email":1})").Status, 400);
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
  EXPECT_EQ(call("GET", "/portal/aliases", kAlice).Body, R"({"aliases":[]})");

  // A failed mail keeps the pending row, answers it, and audits nothing.
  bin.Add("sendmail", {.ExitCode = 75, .Stderr = "queue file write error\n"});
  auto failed = call("POST", "/portal/aliases", kAlice, R"({"alias_email":"team@example.com"})");
  EXPECT_EQ(failed.Status, 502);
  auto list = aliasRepo->ListByPrimary(ctx, kAlice);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(failed.Body, "{\"alias\":" + json::Encode(list->at(0)) +
                             R"json(,"error":"mail_send_failed: sendmail: exit status 75 (queue file write error)"})json");
  EXPECT_TRUE(auditRows().empty());

  // No base URL: nothing is sent at all.
  mailer->PortalBase.clear();
  bin.Clear();
  auto noBase = call("POST", "/portal/aliases", kAlice, R"({"alias_email":"team@example.com"})");
  EXPECT_EQ(noBase.Status, 502);
  EXPECT_EQ(field(noBase.Body, "error"), "mail_send_failed: portal base URL not configured");
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
}

TEST_F(PortalSelfTest, AliasDeleteIsForThePrimaryOnly) {
  const int64_t bobs = confirmedAlias(kBob, "team@example.com");
  const int64_t own = confirmedAlias(kAlice, "shared@example.com");
  for (const std::string& id : std::vector<std::string>{std::to_string(bobs), std::string("-1"), std::string("0")}) {
    auto res = call("DELETE", "/portal/aliases/" + id, kAlice);
    EXPECT_EQ(res.Status, 404) << id;
    EXPECT_EQ(res.Body, kNotFound);
  }
  EXPECT_EQ(call("DELETE", "/portal/aliases/abc", kAlice).Body, kInvalidID);
  EXPECT_EQ(aliasRepo->ListByPrimary(ctx, kBob)->size(), 1u);

  auto res = call("DELETE", "/portal/aliases/" + std::to_string(own), kAlice);
  EXPECT_EQ(res.Status, 204);
  EXPECT_EQ(call("GET", "/portal/aliases", kAlice).Body, R"({"aliases":[]})");
  EXPECT_EQ(auditRows(), std::vector<std::string>{kAlice + "|portal.alias.delete|" + std::to_string(own) + "|" +
                                                  canon(R"({"id":)" + std::to_string(own) + "}")});
}

TEST_F(PortalSelfTest, ConfirmPageEscapesAndRefusesBadTokens) {
  auto created = aliasRepo->Create(ctx, kAlice, "<b>&'\"@example.com");
  ASSERT_TRUE(created) << created.error().Text();
  auto page = call("GET", "/portal/aliases/confirm?token=" + created->Token);
  ASSERT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("<strong>&lt;b&gt;&amp;&#39;&quot;@example.com</strong>"), std::string::npos) << page.Body;
  EXPECT_EQ(page.Body.find("<b>&"), std::string::npos);

  for (const std::string& q : std::vector<std::string>{"", "?token=", "?token=%20%20", "?token=nope", "?other=1"}) {
    auto bad = call("GET", "/portal/aliases/confirm" + q);
    EXPECT_EQ(bad.Status, 404) << q;
    EXPECT_NE(bad.Body.find("Link ung\xC3\xBCltig oder bereits verwendet"), std::string::npos) << q;
  }
  // The stored hash does not open the page.
  auto hashed = call("GET", "/portal/aliases/confirm?token=" + platform::crypto::SHA256Hex(created->Token));
  EXPECT_EQ(hashed.Status, 404);
}

// The real sign-in flow: IMAP LOGIN, cookie, then the user's own data.
TEST_F(PortalSelfTest, SignedInCookieReachesOwnData) {
  orvane::testing::ScriptedIMAP imap({});
  domains::Domain dom;
  dom.Name = "example.com";
  dom.Active = true;
  dom.IMAPAuthEnabled = true;
  dom.IMAPHost = "127.0.0.1";
  dom.IMAPPort = imap.Port();
  ASSERT_TRUE(domainRepo->Create(ctx, dom));
  store(kAlice, "mine");
  store(kBob, "not mine");

  auto login = call("POST", "/portal/auth", "", R"({"email":" Alice@Example.com ","password":"pw"})");
  ASSERT_EQ(login.Status, 200) << login.Body;
  const std::string cookie = "orvane_portal=" + field(login.Body, "token");
  auto list = call("GET", "/portal/quarantine", "", "", {{"Cookie", cookie}});
  ASSERT_EQ(list.Status, 200) << list.Body;
  EXPECT_EQ(subjects(list.Body), std::vector<std::string>{"mine"});
  EXPECT_EQ(field(call("GET", "/portal/prefs", "", "", {{"Cookie", cookie}}).Body, "email"), kAlice);
}

}  // namespace
}  // namespace orvane::handlers
