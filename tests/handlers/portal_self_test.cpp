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
#include <thread>
#include <utility>
#include <vector>

#include "internal/handlers/portal_filters.hpp"
#include "internal/handlers/portal_prefs.hpp"
#include "internal/handlers/portal_quarantine.hpp"
#include "internal/handlers/portal_session.hpp"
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

// The two signed-in users most tests act as; the routes are expected to lower-case addresses, so
// other spellings of these must resolve to the same user.
const std::string kAlice = "alice@example.com";
const std::string kBob = "bob@example.com";
// Exact bodies for an unknown or foreign row and for a non-numeric path id, so every route can be
// checked for the same error text.
const std::string kNotFound = R"({"error":"not_found"})";
const std::string kInvalidID = R"({"error":"invalid id"})";

class PortalSelfTest : public ::testing::Test {
 protected:
  // Order matters here: the signer is filled in before any handler keeps its address, and every
  // handler registers its routes on the engine before the live server starts serving it.
  void SetUp() override {
    // A fixed 32-byte secret, with the portal audience and lifetime, so tokens that call() issues
    // verify in the handlers, which hold this same signer.
    signer.Secret = std::string(32, 'p');
    signer.Audience = std::string(session::kPortalAudience);
    signer.TTL = session::kPortalTTL;
    // Each stored message leaves a database row and a blob file under the temporary folder, so
    // tests can check both the status and whether the file still exists.
    quarantineRepo = quarantine::New(db.Pool(), tmp / "quarantine", "local");
    filterRepo = mailfilters::New(db.Pool());
    aliasRepo = portalaliases::New(db.Pool());
    // The base ends in two slashes; the alias test expects a link with a single slash before
    // "/portal/aliases/confirm", so the mailer must trim it. The prefs handler holds this same
    // object, so a later change to PortalBase reaches the running handler.
    mailer = std::make_shared<portalaliases::Mailer>(portalaliases::Mailer{.PortalBase = "http://portal.test//"});
    domainRepo = domains::New(db.Pool());
    // One audit repository is shared by all four handlers, so auditRows() sees the rows of every
    // route in one id order.
    auto auditRepo = audit::New(db.Pool());
    sessionHandler = std::make_unique<PortalSessionHandler>(
        PortalSessionHandler::Deps{.Domains = domainRepo, .Audit = auditRepo, .Signer = &signer});
    quarantineHandler = std::make_unique<PortalQuarantineHandler>(PortalQuarantineHandler::Deps{
        .Quarantine = quarantineRepo, .Aliases = aliasRepo, .Audit = auditRepo, .Signer = &signer});
    filtersHandler = std::make_unique<PortalFiltersHandler>(PortalFiltersHandler::Deps{
        .Filters = filterRepo, .Audit = auditRepo, .Signer = &signer, .MaxFilters = limits.MaxFilters});
    prefsHandler = std::make_unique<PortalPrefsHandler>(PortalPrefsHandler::Deps{
        .Prefs = portalprefs::New(db.Pool()),
        .Aliases = aliasRepo,
        .AliasMailer = mailer,
        .Audit = auditRepo,
        .Signer = &signer,
        .MaxAliases = limits.MaxAliases,
    });
    // Added before any route is registered, so it wraps every handler below.
    engine.Use(http::PanicRecovery());
    auto root = engine.Root();
    sessionHandler->Register(root);
    quarantineHandler->Register(root);
    filtersHandler->Register(root);
    prefsHandler->Register(root);
    server = std::make_unique<orvane::testing::LiveServer>(engine);
    server->Start();
    // Installs a recording sendmail that succeeds by default; a test can call Add again with an
    // exit code and stderr to make it fail, and CallsTo reports the arguments and stdin of each
    // run.
    bin.Add("sendmail");
  }
  // Only the server is stopped here; the other members are destroyed afterwards in reverse
  // declaration order.
  void TearDown() override { server->Stop(); }

  // A request as `user` (bearer token); no user: no credentials.
  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& user = "",
                            const std::string& body = "", std::vector<std::pair<std::string, std::string>> hdrs = {}) {
    // The two default headers go in front of any headers the caller passes. An anonymous call
    // sends an empty Authorization value, which the quarantine test expects to be answered with
    // 401; each signed call issues a new token for that user.
    hdrs.insert(hdrs.begin(), {{"Content-Type", body.empty() ? "" : "application/json"},
                               {"Authorization", user.empty() ? "" : "Bearer " + signer.Issue(user)->Text}});
    return server->Call(ctx, method, target, body, hdrs);
  }

  quarantine::Message store(const std::string& recipient, const std::string& subject) {
    // A minimal message with CRLF line ends; the download and release tests compare this exact
    // text with the blob and with what sendmail received.
    const std::string raw = "From: s@example.net\r\nTo: " + recipient + "\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
    auto m = quarantineRepo->Store(ctx, {.Sender = "s@example.net", .Recipient = recipient, .Subject = subject}, raw);
    // A store failure throws, so the test stops there instead of asserting against a missing row.
    if (!m) throw std::runtime_error(m.error().Text());
    return *m;
  }
  // Makes `alias` a confirmed alias of `primary`.
  int64_t confirmedAlias(const std::string& primary, const std::string& alias) {
    // Creates the request and confirms it with the token the repository returns, the same two
    // steps the confirmation page performs, without sending any mail.
    auto c = aliasRepo->Create(ctx, primary, alias, 20);
    if (!c) throw std::runtime_error(c.error().Text());
    if (auto ok = aliasRepo->Confirm(ctx, c->Token); !ok) throw std::runtime_error(ok.error().Text());
    return c->Stored.ID;
  }
  json::Value parse(const std::string& body) {
    auto v = json::Parse(body);
    // The body is added to the message so a non-JSON answer shows up in the test output.
    if (!v) throw std::runtime_error(v.error().Text() + ": " + body);
    return *v;
  }
  std::string field(const std::string& body, std::string_view key) {
    auto v = parse(body);
    const json::Value* f = v.Find(key);
    // Strings come back without quotes and other values in encoded JSON, for example false as
    // "false", 6.5 as "6.5" and the recipients array as its JSON text; a missing key gives
    // "<absent>", which no real value in these tests matches.
    return f == nullptr ? "<absent>" : f->IsString() ? f->AsString() : f->Encode();
  }
  // The subjects of a {"messages": [...]} answer, in order.
  std::vector<std::string> subjects(const std::string& body) {
    std::vector<std::string> out;
    auto v = parse(body);
    // Reads the subject of each entry in the order the server sent them, which the quarantine list
    // returns newest first.
    for (const auto& m : v.Find("messages")->Items()) out.push_back(m.Find("subject")->AsString());
    return out;
  }
  // "actor|action|subject|detail" of every audit row, oldest first.
  std::vector<std::string> auditRows() {
    // NULL subject or detail becomes the text "<null>", and the JSONB detail is read back as text,
    // so one row can be compared as a single string.
    auto rows = db.Pool()->Query(ctx,
                                 "SELECT actor, action, coalesce(subject, '<null>'), coalesce(detail::text, '<null>')"
                                 " FROM audit_log ORDER BY id");
    if (!rows) throw std::runtime_error(rows.error().Text());
    std::vector<std::string> out;
    // Rows are joined as actor|action|subject|detail; the detail is in the database's own JSON
    // text form.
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
    // JSONB text spaces keys and values differently from the server's encoder (the confirm row
    // contains "confirmed": true with a space), so an expected detail has to pass through the same
    // cast before it can be compared.
    auto r = db.Pool()->QueryRow(ctx, "SELECT $1::jsonb::text", {js});
    if (!r) throw std::runtime_error(r.error().Text());
    return std::string(r->Text(0));
  }

  // A single background context, shared by every repository call and request in the fixture.
  Context ctx = Context::Background();
  // Members are built top to bottom and destroyed in reverse: the database and temporary folder
  // exist before the repositories, and the server, declared last, is destroyed before the engine
  // it serves.
  orvane::testing::StandIns bin;
  orvane::testing::TestDatabase db;
  orvane::testing::TempDir tmp{"orvane-portal"};
  session::Signer signer;
  std::shared_ptr<quarantine::PGRepo> quarantineRepo;
  std::shared_ptr<mailfilters::PGRepo> filterRepo;
  std::shared_ptr<portalaliases::PGRepo> aliasRepo;
  std::shared_ptr<portalaliases::Mailer> mailer;
  std::shared_ptr<domains::Repo> domainRepo;
  // Small caps, so that tests can reach them.
  PortalLimits limits{.MaxFilters = 3, .MaxAliases = 2};
  std::unique_ptr<PortalSessionHandler> sessionHandler;
  std::unique_ptr<PortalQuarantineHandler> quarantineHandler;
  std::unique_ptr<PortalFiltersHandler> filtersHandler;
  std::unique_ptr<PortalPrefsHandler> prefsHandler;
  // Handlers register their routes on this engine's root; the live server answers requests through
  // it.
  http::Engine engine;
  std::unique_ptr<orvane::testing::LiveServer> server;
};

// -- quarantine ------------------------------------------------------------------

TEST_F(PortalSelfTest, ListShowsOwnAndConfirmedAliasMessagesOnly) {
  // Stored before any alias exists, so the aliases have to match messages that were already held.
  store("Alice@Example.COM", "capitals");         // lower-cases to alice: hers
  store("alice@example.com ", "trailing space");  // not trimmed: nobody's
  // Recipient of the alias that is confirmed below in mixed case; it still matches, so the alias
  // comparison ignores case.
  store("shared@example.com", "confirmed alias");
  store("pending@example.com", "pending alias");
  store(kBob, "bob's");
  confirmedAlias(kAlice, "Shared@Example.com");
  // Created but never confirmed, so its message must stay hidden.
  ASSERT_TRUE(aliasRepo->Create(ctx, kAlice, "pending@example.com", 20));
  // Bob's alias, which must not leak into Alice's list.
  confirmedAlias(kBob, "team@example.com");
  // Rows the portal never writes: an empty alias and the user's own
  // address are skipped, not repeated.
  ASSERT_TRUE(db.Pool()->Exec(ctx,
                              "INSERT INTO portal_digest_aliases (primary_email, alias_email, confirmed) VALUES"
                              " ('alice@example.com', '', true), ('ALICE@example.com', 'alice@example.com', true)"));

  auto res = call("GET", "/portal/quarantine", kAlice);
  ASSERT_EQ(res.Status, 200) << res.Body;
  // The recipient set is Alice's own address first, then her confirmed alias in lower case; the
  // pending alias, the empty alias and the repeated own address from the inserted rows are all
  // missing.
  EXPECT_EQ(field(res.Body, "recipients"), R"(["alice@example.com","shared@example.com"])");
  // Stored in the order capitals, trailing space, confirmed alias, pending alias, bob's; Alice
  // sees the third and the first, newest first.
  EXPECT_EQ(subjects(res.Body), (std::vector<std::string>{"confirmed alias", "capitals"}));  // newest first

  // Bob sees his own and his alias's only; the limit is read as the administrator's list does.
  auto bob = call("GET", "/portal/quarantine?limit=abc", kBob);
  ASSERT_EQ(bob.Status, 200);
  EXPECT_EQ(subjects(bob.Body), std::vector<std::string>{"bob's"});
  EXPECT_EQ(field(bob.Body, "recipients"), R"(["bob@example.com","team@example.com"])");
  // With limit=1 only the newest of Alice's two messages remains.
  auto one = call("GET", "/portal/quarantine?limit=1", kAlice);
  EXPECT_EQ(subjects(one.Body), std::vector<std::string>{"confirmed alias"});

  // A user with nothing held gets an empty list, not null.
  auto carol = call("GET", "/portal/quarantine", "carol@example.com");
  // Exact body: messages is an empty array, and recipients still holds the user's own address.
  EXPECT_EQ(carol.Body, R"({"messages":[],"recipients":["carol@example.com"]})");

  // Without a session nothing is shown.
  auto anon = call("GET", "/portal/quarantine");
  EXPECT_EQ(anon.Status, 401);
  EXPECT_EQ(anon.Body, R"({"error":"not_authenticated"})");
}

// Every operation on a message outside the signed-in user's recipient set must look like a missing
// id, so a user cannot learn whether another user's message exists.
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

  // A non-numeric id is refused with 400 before any lookup; the two calls check body and status
  // separately.
  EXPECT_EQ(call("GET", "/portal/quarantine/abc", kAlice).Body, kInvalidID);
  EXPECT_EQ(call("GET", "/portal/quarantine/abc", kAlice).Status, 400);
  // Negative, zero, never-issued, Bob's, and the unmatched trailing-space recipient all fall in
  // the same 404 case.
  for (const std::string& id : std::vector<std::string>{std::string("-1"), std::string("0"), std::string("999999"), std::to_string(bobs.ID),
                               std::to_string(spaced.ID)}) {
    // Each id is tried against reading, downloading, releasing and discarding.
    for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""}, {"GET", "/body"}, {"POST", "/release"}, {"POST", "/discard"}}) {
      auto r = call(method, "/portal/quarantine/" + id + suffix, kAlice);
      EXPECT_EQ(r.Status, 404) << method << " " << id << suffix;
      EXPECT_EQ(r.Body, kNotFound) << method << " " << id << suffix;
    }
  }
  // Nothing was sent or changed for those.
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
  // Bob's message keeps its status and blob, so the refused release and discard never reached it.
  EXPECT_EQ(statusOf(bobs.ID), "quarantined");
  EXPECT_TRUE(stdfs::exists(quarantineRepo->BlobPath(bobs)));
}

TEST_F(PortalSelfTest, DownloadStreamsOwnBlob) {
  auto own = store(kAlice, "own");
  auto res = call("GET", "/portal/quarantine/" + std::to_string(own.ID) + "/body", kAlice);
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(res.Header.Get("Content-Type"), "message/rfc822");
  // The download name is the first 16 characters of the blob id with .eml added.
  EXPECT_EQ(res.Header.Get("Content-Disposition"), "attachment; filename=\"" + own.BlobID.substr(0, 16) + ".eml\"");
  EXPECT_EQ(res.Body, orvane::testing::ReadFile(quarantineRepo->BlobPath(own)));

  // With the row left but the file gone, the download answers 404 with its own error text.
  stdfs::remove(quarantineRepo->BlobPath(own));
  auto gone = call("GET", "/portal/quarantine/" + std::to_string(own.ID) + "/body", kAlice);
  EXPECT_EQ(gone.Status, 404);
  // Only the prefix is pinned, since the rest of the message comes from the failed file open.
  EXPECT_EQ(field(gone.Body, "error").rfind("blob not available on this node: open ", 0), 0u) << gone.Body;
}

TEST_F(PortalSelfTest, ReleaseSendsThenMarksAndAudits) {
  // Stored in mixed case; the sendmail call below must receive this spelling, not a lower-cased
  // one.
  auto own = store("Alice@Example.com", "own");
  const std::string path = "/portal/quarantine/" + std::to_string(own.ID) + "/release";

  // A failing sendmail leaves the message held.
  bin.Add("sendmail", {.ExitCode = 1, .Stderr = "no queue\n"});
  auto failed = call("POST", path, kAlice);
  EXPECT_EQ(failed.Status, 502);
  // The error names the recipient as stored and puts the stderr text, without its newline, in
  // parentheses; the status stays quarantined, so a failed hand-over changes nothing.
  EXPECT_EQ(failed.Body, R"json({"error":"sendmail failed: sendmail Alice@Example.com: exit status 1 (no queue)"})json");
  EXPECT_EQ(statusOf(own.ID), "quarantined");

  // Restores a sendmail that succeeds, then clears the recorded calls so the count below covers
  // only the next release.
  bin.Add("sendmail");
  bin.Clear();
  auto res = call("POST", path, kAlice);
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(field(res.Body, "status"), "released");
  EXPECT_EQ(field(res.Body, "released_by"), kAlice);
  auto calls = bin.CallsTo("sendmail");
  ASSERT_EQ(calls.size(), 1u);
  // The recipient is passed after "--" so it cannot be read as an option, and -i is passed as
  // well; the message bytes arrive on stdin.
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"-i", "--", "Alice@Example.com"}));
  EXPECT_EQ(calls[0].Stdin, orvane::testing::ReadFile(quarantineRepo->BlobPath(own)));
  // One audit row, in which the subject is the short blob id and the detail is the response body
  // in JSONB form.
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
  // Discard needs no mail: it marks the row, deletes the blob and writes one audit row.
  auto res = call("POST", path, kAlice);
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(field(res.Body, "status"), "discarded");
  EXPECT_EQ(field(res.Body, "discarded_by"), kAlice);
  EXPECT_FALSE(stdfs::exists(quarantineRepo->BlobPath(own)));
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
  EXPECT_EQ(auditRows(), std::vector<std::string>{kAlice + "|portal.discard|" + own.BlobID.substr(0, 16) + "|" +
                                                  canon(res.Body)});
  // Discarding again hits the same state check as release and answers 500 with the same error.
  auto again = call("POST", path, kAlice);
  EXPECT_EQ(again.Status, 500);
  EXPECT_EQ(again.Body, R"({"error":"message not in a releasable/discardable state"})");
}

// -- filters -----------------------------------------------------------------------

TEST_F(PortalSelfTest, SenderFiltersAreForcedToTheUserAndConfined) {
  // An administrator's global rule and Bob's own rule.
  mailfilters::SenderFilter global;
  // A rule without a user email, standing for an administrator's global rule that Alice must
  // neither see nor change.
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

  // A bad list_type fails validation with 400 and the validator's message; a number where value
  // needs a string is also 400.
  auto invalid = call("POST", "/portal/sender-filters", kAlice, R"({"list_type":"x","match_type":"ip","value":"1.2.3.4"})");
  EXPECT_EQ(invalid.Status, 400);
  EXPECT_EQ(invalid.Body, R"({"error":"invalid filter: list_type must be whitelist or blacklist"})");
  EXPECT_EQ(call("POST", "/portal/sender-filters", kAlice, R"({"value":5})").Status, 400);

  auto list = call("GET", "/portal/sender-filters", kAlice);
  ASSERT_EQ(list.Status, 200);
  // The list equals exactly the created object, so neither the global rule nor Bob's rule is
  // listed for Alice.
  EXPECT_EQ(list.Body, "{\"filters\":[" + created.Body + "]}");

  // Someone else's rule, a global one, and missing ids all look alike.
  const std::string body = R"({"list_type":"blacklist","match_type":"ip","value":"10.0.0.0/8"})";
  // Global, foreign, negative and never-issued ids give the same 404 for both update and delete.
  for (int64_t other : {g->ID, b->ID, int64_t{-1}, int64_t{424242}}) {
    auto put = call("PUT", "/portal/sender-filters/" + std::to_string(other), kAlice, body);
    EXPECT_EQ(put.Status, 404) << other;
    EXPECT_EQ(put.Body, kNotFound);
    auto del = call("DELETE", "/portal/sender-filters/" + std::to_string(other), kAlice);
    EXPECT_EQ(del.Status, 404) << other;
    EXPECT_EQ(del.Body, kNotFound);
  }
  // Both rules still exist after the refused updates and deletes.
  EXPECT_TRUE(filterRepo->GetSender(ctx, g->ID));
  EXPECT_TRUE(filterRepo->GetSender(ctx, b->ID));
  EXPECT_EQ(call("PUT", "/portal/sender-filters/abc", kAlice, body).Body, kInvalidID);
  EXPECT_EQ(call("DELETE", "/portal/sender-filters/abc", kAlice).Body, kInvalidID);

  // The update replaces the whole rule: the empty user_email and domain_id 7 are overruled again,
  // and active, left out of the body, comes back false.
  auto put = call("PUT", "/portal/sender-filters/" + std::to_string(id), kAlice,
                  R"({"user_email":"","domain_id":7,"list_type":"blacklist","match_type":"ip","value":"10.0.0.0/8"})");
  ASSERT_EQ(put.Status, 200) << put.Body;
  EXPECT_EQ(field(put.Body, "user_email"), kAlice);
  EXPECT_EQ(field(put.Body, "domain_id"), "<absent>");
  EXPECT_EQ(field(put.Body, "value"), "10.0.0.0/8");
  EXPECT_EQ(field(put.Body, "active"), "false");
  // An update without a value fails validation like a create would.
  auto badPut = call("PUT", "/portal/sender-filters/" + std::to_string(id), kAlice, R"({"list_type":"blacklist"})");
  EXPECT_EQ(badPut.Status, 400);
  EXPECT_EQ(badPut.Body, R"({"error":"invalid filter: value is required"})");

  auto del = call("DELETE", "/portal/sender-filters/" + std::to_string(id), kAlice);
  EXPECT_EQ(del.Status, 204);
  EXPECT_EQ(del.Body, "");
  // The create and update rows use the rule's value as subject; the delete row uses the id, with
  // detail {"id":N}.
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
  // A global content rule for the same confinement checks as the sender test.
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

  // Scope, domain_id and user_email are all overruled to a user rule for Alice; the pattern is
  // trimmed and priority defaults to 100.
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

  // A pattern that does not compile as a regex gets 400; only the prefix is pinned, since the rest
  // is the regex library's message.
  auto bad = call("POST", "/portal/content-filters", kAlice, R"({"filter_type":"sender","match_mode":"regex","pattern":"("})");
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(field(bad.Body, "error").rfind("invalid filter: invalid regex: ", 0), 0u) << bad.Body;

  // Only Alice's own rule is listed, not the global one nor Bob's.
  EXPECT_EQ(call("GET", "/portal/content-filters", kAlice).Body, "{\"filters\":[" + created.Body + "]}");

  const std::string body = R"({"filter_type":"sender","pattern":"y"})";
  for (int64_t other : {g->ID, b->ID, int64_t{-1}}) {
    auto put = call("PUT", "/portal/content-filters/" + std::to_string(other), kAlice, body);
    EXPECT_EQ(put.Status, 404) << other;
    EXPECT_EQ(put.Body, kNotFound);
    EXPECT_EQ(call("DELETE", "/portal/content-filters/" + std::to_string(other), kAlice).Status, 404);
  }
  // The global rule keeps its pattern after the refused update.
  auto stillGlobal = filterRepo->GetContent(ctx, g->ID);
  ASSERT_TRUE(stillGlobal);
  EXPECT_EQ(stillGlobal->Pattern, "viagra");

  // A change to domain scope is turned back to user scope; header_name is kept from the body.
  auto put = call("PUT", "/portal/content-filters/" + std::to_string(id), kAlice,
                  R"({"scope":"domain","domain_id":9,"filter_type":"header_match","header_name":"X-Spam","pattern":"yes"})");
  ASSERT_EQ(put.Status, 200) << put.Body;
  EXPECT_EQ(field(put.Body, "scope"), "user");
  EXPECT_EQ(field(put.Body, "domain_id"), "<absent>");
  EXPECT_EQ(field(put.Body, "header_name"), "X-Spam");
  auto del = call("DELETE", "/portal/content-filters/" + std::to_string(id), kAlice);
  EXPECT_EQ(del.Status, 204);
  // An id with a leading letter is not numeric and gets the invalid-id body.
  EXPECT_EQ(call("DELETE", "/portal/content-filters/x1", kAlice).Body, kInvalidID);
  // Content audit rows use the pattern as subject for create and update, and the id for delete.
  EXPECT_EQ(auditRows(), (std::vector<std::string>{
                             kAlice + "|portal.content_filter.create|lottery|" + canon(created.Body),
                             kAlice + "|portal.content_filter.update|yes|" + canon(put.Body),
                             kAlice + "|portal.content_filter.delete|" + std::to_string(id) + "|" +
                                 canon(R"({"id":)" + std::to_string(id) + "}"),
                         }));
}

// -- preferences ---------------------------------------------------------------------

TEST_F(PortalSelfTest, PrefsDefaultsAndFullReplacement) {
  // The first read creates the user's row with zero thresholds and both flags off; only a prefix
  // is checked because created_at differs on each run.
  auto first = call("GET", "/portal/prefs", kAlice);
  ASSERT_EQ(first.Status, 200) << first.Body;
  EXPECT_EQ(first.Body.rfind(R"({"email":"alice@example.com","spam_threshold":0,"reject_threshold":0,)"
                             R"("greylist_off":false,"digest_off":false,"created_at":")", 0), 0u) << first.Body;
  // The GET alone left exactly one prefs row.
  EXPECT_EQ(db.Pool()->QueryRow(ctx, "SELECT count(*) FROM portal_user_prefs")->Int64(0), 1);

  // Email and created_at in the body are ignored: the response keeps Alice's address and the
  // created_at of the first read.
  auto full = call("PUT", "/portal/prefs", kAlice,
                   R"({"email":"bob@example.com","spam_threshold":6.5,"reject_threshold":15,"greylist_off":true,)"
                   R"("digest_interval":"weekly","digest_send_time":"07:00","created_at":"2001-01-01T00:00:00Z"})");
  ASSERT_EQ(full.Status, 200) << full.Body;
  EXPECT_EQ(field(full.Body, "email"), kAlice);
  EXPECT_EQ(field(full.Body, "spam_threshold"), "6.5");
  EXPECT_EQ(field(full.Body, "digest_interval"), "weekly");
  EXPECT_EQ(field(full.Body, "created_at"), field(first.Body, "created_at"));

  // A PUT with one field replaces the whole record, not a merge: the thresholds go back to 0,
  // greylist_off to false, and the digest fields disappear.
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

  // A string where a boolean is expected gets 400 and adds no audit row, so only the two
  // successful updates are logged.
  EXPECT_EQ(call("PUT", "/portal/prefs", kAlice, R"({"digest_off":"yes"})").Status, 400);
  EXPECT_EQ(auditRows(), (std::vector<std::string>{kAlice + "|portal.prefs.update|" + kAlice + "|" + canon(full.Body),
                                                   kAlice + "|portal.prefs.update|" + kAlice + "|" + canon(only.Body)}));
}

// -- aliases -------------------------------------------------------------------------

TEST_F(PortalSelfTest, AliasRequestMailConfirmAndEffectOnTheQuarantine) {
  store("shared@example.com", "for the team");
  // The alias is trimmed and lower-cased before it is stored and mailed.
  auto res = call("POST", "/portal/aliases", kAlice, R"({"alias_email":" Shared@Example.com "})");
  ASSERT_EQ(res.Status, 201) << res.Body;
  EXPECT_EQ(field(res.Body, "alias_email"), "shared@example.com");
  EXPECT_EQ(field(res.Body, "primary_email"), kAlice);
  EXPECT_EQ(field(res.Body, "confirmed"), "false");
  // The confirmation token never appears in the response; it reaches the alias address only by
  // mail.
  EXPECT_EQ(res.Body.find("token"), std::string::npos);
  const std::string aliasID = field(res.Body, "id");

  // The mail reached the alias address with the link.
  auto calls = bin.CallsTo("sendmail");
  ASSERT_EQ(calls.size(), 1u);
  // -t makes sendmail read the recipients from the message headers, which is why
  // AliasRequestErrors refuses anything but one plain address.
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"-t", "-i"}));
  orvane::testing::ParsedMail mail(calls[0].Stdin);
  EXPECT_EQ(mail.Get("from"), "noreply");
  EXPECT_EQ(mail.Get("to"), "shared@example.com");
  auto links = mail.All("link");
  ASSERT_EQ(links.size(), 1u);
  // A single slash, although the mailer's base ends in "//".
  const std::string prefix = "http://portal.test/portal/aliases/confirm?token=";
  ASSERT_EQ(links[0].rfind(prefix, 0), 0u) << links[0];
  const std::string token = links[0].substr(prefix.size());
  // The token length is pinned at 43 characters.
  EXPECT_EQ(token.size(), 43u);

  // Pending: listed, but the quarantine stays Alice's own.
  EXPECT_EQ(field(call("GET", "/portal/aliases", kAlice).Body, "aliases"), "[" + res.Body + "]");
  EXPECT_EQ(subjects(call("GET", "/portal/quarantine", kAlice).Body), std::vector<std::string>{});

  // Opening the link (a mail scanner does that too) only asks.
  const std::string before = field(call("GET", "/portal/aliases", kAlice).Body, "aliases");
  // Two GETs of the link only show the question page with a POST form for the same token; alias
  // state, quarantine and audit log stay unchanged.
  for (int i = 0; i < 2; ++i) {
    auto ask = call("GET", "/portal/aliases/confirm?token=" + token);
    ASSERT_EQ(ask.Status, 200) << ask.Body;
    EXPECT_EQ(ask.Header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(ask.Body.find("Zuordnung best\xC3\xA4tigen?"), std::string::npos) << ask.Body;
    EXPECT_NE(ask.Body.find("<strong>alice@example.com</strong> m\xC3\xB6" "chte die Quarant\xC3\xA4ne-Eintr\xC3\xA4ge "
                            "f\xC3\xBCr <strong>shared@example.com</strong>"),
              std::string::npos)
        << ask.Body;
    EXPECT_NE(ask.Body.find("<form method=\"post\" action=\"/portal/aliases/confirm?token=" + token + "\""),
              std::string::npos)
        << ask.Body;
    EXPECT_NE(ask.Body.find(">Zuordnung best\xC3\xA4tigen / Confirm alias</button>"), std::string::npos);
  }
  EXPECT_EQ(field(call("GET", "/portal/aliases", kAlice).Body, "aliases"), before);
  EXPECT_EQ(subjects(call("GET", "/portal/quarantine", kAlice).Body), std::vector<std::string>{});
  EXPECT_EQ(auditRows().size(), 1u);

  // Only the form's POST confirms; it answers with the success page.
  auto page = call("POST", "/portal/aliases/confirm?token=" + token);
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_EQ(page.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Body.find("Zuordnung best\xC3\xA4tigt"), std::string::npos);
  EXPECT_NE(page.Body.find("Alias mapping confirmed."), std::string::npos);
  // Style marker expected on the success page, next to the text that names both addresses.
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
  // After confirmation the message held for the alias appears in Alice's list.
  EXPECT_EQ(subjects(call("GET", "/portal/quarantine", kAlice).Body), std::vector<std::string>{"for the team"});

  // The link works once.
  EXPECT_EQ(call("GET", "/portal/aliases/confirm?token=" + token).Status, 404);
  auto spent = call("POST", "/portal/aliases/confirm?token=" + token);
  EXPECT_EQ(spent.Status, 404);
  EXPECT_EQ(spent.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(spent.Body.find("Link ung\xC3\xBCltig oder bereits verwendet"), std::string::npos);
  EXPECT_NE(spent.Body.find("Link is invalid or has already been used."), std::string::npos);
  EXPECT_NE(spent.Body.find("#EF4444"), std::string::npos);
  // The error page names no address.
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
  // The confirm row names the alias address as actor and the primary as subject; only its start
  // and the confirmed flag are checked, as the detail also holds a timestamp.
  EXPECT_EQ(rows[1].rfind("shared@example.com|portal.alias.confirm|alice@example.com|{", 0), 0u) << rows[1];
  EXPECT_NE(rows[1].find(R"("confirmed": true)"), std::string::npos) << rows[1];
  EXPECT_EQ(rows[2], kAlice + "|portal.alias.request|shared@example.com|" + canon(again.Body));
}

TEST_F(PortalSelfTest, AliasRequestErrors) {
  const std::string kNotOneAddress =
      R"({"error":"invalid alias: alias must be exactly one address like name@example.com, without display name, )"
      R"(list, group, comment, angle brackets or quotes"})";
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
      // Anything but one plain address: sendmail -t would mail every
      // address it finds in the To header.
      {R"({"alias_email":"a@x.example, b@y.example"})", 400, kNotOneAddress},
      {R"({"alias_email":"a@x.example;b@y.example"})", 400, kNotOneAddress},
      {R"({"alias_email":"Team <team@example.com>"})", 400, kNotOneAddress},
      {R"({"alias_email":"<team@example.com>"})", 400, kNotOneAddress},
      {R"({"alias_email":"team: a@x.example, b@y.example;"})", 400, kNotOneAddress},
      {R"j({"alias_email":"team@example.com (Team)"})j", 400, kNotOneAddress},
      {R"({"alias_email":"\"a,b\"@example.com"})", 400, kNotOneAddress},
      {R"({"alias_email":"a@[127.0.0.1]"})", 400, kNotOneAddress},
      {R"({"alias_email":"a@b@example.com"})", 400, kNotOneAddress},
      {R"({"alias_email":"a..b@example.com"})", 400, kNotOneAddress},
      {R"({"alias_email":"team@localhost"})", 400, kNotOneAddress},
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
  // A number where the alias must be a string is also 400.
  EXPECT_EQ(call("POST", "/portal/aliases", kAlice, R"({"alias_email":1})").Status, 400);
  // None of the refused requests sent mail or stored a row.
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
  EXPECT_EQ(call("GET", "/portal/aliases", kAlice).Body, R"({"aliases":[]})");

  // A failed mail keeps the pending row, answers it, and audits nothing.
  bin.Add("sendmail", {.ExitCode = 75, .Stderr = "queue file write error\n"});
  auto failed = call("POST", "/portal/aliases", kAlice, R"({"alias_email":"team@example.com"})");
  EXPECT_EQ(failed.Status, 502);
  auto list = aliasRepo->ListByPrimary(ctx, kAlice);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The 502 body carries the stored pending row next to the error, and no audit row is written.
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
  // Bob's alias, a negative id and zero all get the same 404.
  for (const std::string& id : std::vector<std::string>{std::to_string(bobs), std::string("-1"), std::string("0")}) {
    auto res = call("DELETE", "/portal/aliases/" + id, kAlice);
    EXPECT_EQ(res.Status, 404) << id;
    EXPECT_EQ(res.Body, kNotFound);
  }
  EXPECT_EQ(call("DELETE", "/portal/aliases/abc", kAlice).Body, kInvalidID);
  // Bob's alias survives the refused delete.
  EXPECT_EQ(aliasRepo->ListByPrimary(ctx, kBob)->size(), 1u);

  auto res = call("DELETE", "/portal/aliases/" + std::to_string(own), kAlice);
  EXPECT_EQ(res.Status, 204);
  EXPECT_EQ(call("GET", "/portal/aliases", kAlice).Body, R"({"aliases":[]})");
  // Deleting writes one audit row with the id as subject and {"id":N} as detail.
  EXPECT_EQ(auditRows(), std::vector<std::string>{kAlice + "|portal.alias.delete|" + std::to_string(own) + "|" +
                                                  canon(R"({"id":)" + std::to_string(own) + "}")});
}

TEST_F(PortalSelfTest, ConfirmPageEscapesAndRefusesBadTokens) {
  // An unconfirmed alias whose address holds an apostrophe and an ampersand, to check HTML
  // escaping.
  auto created = aliasRepo->Create(ctx, kAlice, "o'neil&co@example.com", 20);
  ASSERT_TRUE(created) << created.error().Text();
  for (const std::string method : {"GET", "POST"}) {
    // An extra query parameter carries an encoded markup fragment; it must not appear in the page.
    auto page = call(method, "/portal/aliases/confirm?token=" + created->Token + "&x=%22%3E%3Cb%3E");
    ASSERT_EQ(page.Status, 200) << method;
    // The address shows as entities, and its raw form and the injected tag appear nowhere.
    EXPECT_NE(page.Body.find("<strong>o&#39;neil&amp;co@example.com</strong>"), std::string::npos) << page.Body;
    EXPECT_EQ(page.Body.find("neil&co"), std::string::npos);
    EXPECT_EQ(page.Body.find("<b>"), std::string::npos) << page.Body;
  }

  for (const std::string method : {"GET", "POST"}) {
    // No query, an empty token, a token of encoded spaces, an unknown token and a different
    // parameter all get 404 and the error page.
    for (const std::string& q : std::vector<std::string>{"", "?token=", "?token=%20%20", "?token=nope", "?other=1"}) {
      auto bad = call(method, "/portal/aliases/confirm" + q);
      EXPECT_EQ(bad.Status, 404) << method << q;
      EXPECT_NE(bad.Body.find("Link ung\xC3\xBCltig oder bereits verwendet"), std::string::npos) << q;
    }
    // The stored hash does not open the page.
    auto hashed = call(method, "/portal/aliases/confirm?token=" + platform::crypto::SHA256Hex(created->Token));
    EXPECT_EQ(hashed.Status, 404);
  }
}

// A user requests someone else's address; the victim's mail scanner opens
// the link. That must not confirm anything: the victim's quarantine stays
// out of the requester's portal.
TEST_F(PortalSelfTest, ScannerOpeningTheConfirmationLinkConfirmsNothing) {
  store("victim@example.org", "private");
  // Alice requests an address that is not hers; only the mail to that address carries the link.
  ASSERT_EQ(call("POST", "/portal/aliases", kAlice, R"({"alias_email":"victim@example.org"})").Status, 201);
  auto calls = bin.CallsTo("sendmail");
  ASSERT_EQ(calls.size(), 1u);
  auto links = orvane::testing::ParsedMail(calls[0].Stdin).All("link");
  ASSERT_EQ(links.size(), 1u);
  // The link without its origin, so the server can be called with it directly.
  const std::string target = links[0].substr(std::string("http://portal.test").size());

  // Three GETs, as a link scanner might make, all show the question page.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", target).Status, 200);
  // The row is still unconfirmed and keeps its token, so the link still works.
  auto row = db.Pool()->QueryRow(ctx, "SELECT confirmed, confirmation_token IS NOT NULL FROM portal_digest_aliases");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->Bool(0));
  EXPECT_TRUE(row->Bool(1));
  EXPECT_EQ(subjects(call("GET", "/portal/quarantine", kAlice).Body), std::vector<std::string>{});
  // No further mail and no further audit row came from the GETs.
  EXPECT_EQ(bin.CallsTo("sendmail").size(), 1u);
  EXPECT_EQ(auditRows().size(), 1u);  // the request only

  // Only the button confirms.
  EXPECT_EQ(call("POST", target).Status, 200);
  EXPECT_EQ(subjects(call("GET", "/portal/quarantine", kAlice).Body), std::vector<std::string>{"private"});
}

TEST_F(PortalSelfTest, PerUserCapsAnswerConflict) {
  const std::string filtersFull = R"({"error":"filter limit reached: at most 3 filters per user"})";
  const std::string sender = R"({"list_type":"blacklist","match_type":"sender","value":"s@spam.example"})";
  const std::string content = R"({"filter_type":"subject_keyword","pattern":"lottery"})";
  // Sender and content rules count together.
  ASSERT_EQ(call("POST", "/portal/sender-filters", kAlice, sender).Status, 201);
  ASSERT_EQ(call("POST", "/portal/content-filters", kAlice, content).Status, 201);
  auto third = call("POST", "/portal/sender-filters", kAlice, sender);
  ASSERT_EQ(third.Status, 201);
  // At the cap, either kind of rule gets 409 with the same message.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/portal/sender-filters", sender}, {"/portal/content-filters", content}}) {
    auto full = call("POST", path, kAlice, body);
    EXPECT_EQ(full.Status, 409) << path;
    EXPECT_EQ(full.Body, filtersFull) << path;
  }
  // The cap is per user, and deleting makes room again.
  EXPECT_EQ(call("POST", "/portal/sender-filters", kBob, sender).Status, 201);
  // Deleting one rule frees a slot, so the next content rule is accepted.
  EXPECT_EQ(call("DELETE", "/portal/sender-filters/" + field(third.Body, "id"), kAlice).Status, 204);
  EXPECT_EQ(call("POST", "/portal/content-filters", kAlice, content).Status, 201);

  // Requests at once cannot overshoot it.
  std::vector<std::thread> racers;
  // Eight concurrent creates for a user who has no rules yet; exactly 3 may be stored.
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] { (void)call("POST", "/portal/sender-filters", "carol@example.com", sender); });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(filterRepo->ListSendersForUser(ctx, "carol@example.com")->size(), 3u);

  const std::string aliasesFull = R"({"error":"alias limit reached: at most 2 aliases per user"})";
  ASSERT_EQ(call("POST", "/portal/aliases", kAlice, R"({"alias_email":"a@example.org"})").Status, 201);
  ASSERT_EQ(call("POST", "/portal/aliases", kAlice, R"({"alias_email":"b@example.org"})").Status, 201);
  // Clears the two request mails so the check below sees whether the refused request sent one.
  bin.Clear();
  auto full = call("POST", "/portal/aliases", kAlice, R"({"alias_email":"c@example.org"})");
  EXPECT_EQ(full.Status, 409);
  EXPECT_EQ(full.Body, aliasesFull);
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
  // Asking again for a known address adds no row and stays possible.
  EXPECT_EQ(call("POST", "/portal/aliases", kAlice, R"({"alias_email":"A@example.org"})").Status, 201);
  EXPECT_EQ(aliasRepo->ListByPrimary(ctx, kAlice)->size(), 2u);
}

// The real sign-in flow: IMAP LOGIN, cookie, then the user's own data.
TEST_F(PortalSelfTest, SignedInCookieReachesOwnData) {
  // An IMAP server started by the test that the login below is checked against; its port goes into
  // the domain record.
  orvane::testing::ScriptedIMAP imap({});
  domains::Domain dom;
  dom.Name = "example.com";
  dom.Active = true;
  // IMAP sign-in is enabled for example.com and points at the local IMAP server.
  dom.IMAPAuthEnabled = true;
  dom.IMAPHost = "127.0.0.1";
  dom.IMAPPort = imap.Port();
  ASSERT_TRUE(domainRepo->Create(ctx, dom));
  store(kAlice, "mine");
  store(kBob, "not mine");

  // Mixed case and surrounding spaces in the login address still sign in as Alice.
  auto login = call("POST", "/portal/auth", "", R"({"email":" Alice@Example.com ","password":"pw"})");
  ASSERT_EQ(login.Status, 200) << login.Body;
  // The response token, sent back as the orvane_portal cookie, is the only credential used below.
  const std::string cookie = "orvane_portal=" + field(login.Body, "token");
  auto list = call("GET", "/portal/quarantine", "", "", {{"Cookie", cookie}});
  ASSERT_EQ(list.Status, 200) << list.Body;
  // The cookie session sees only Alice's message, and prefs report the lower-cased address.
  EXPECT_EQ(subjects(list.Body), std::vector<std::string>{"mine"});
  EXPECT_EQ(field(call("GET", "/portal/prefs", "", "", {{"Cookie", cookie}}).Body, "email"), kAlice);
}

}  // namespace
}  // namespace orvane::handlers
