// The digest endpoints through a real server: the public one-click links
// against a real database, quarantine repository and blob folder with a
// recording sendmail, and the administrator's immediate run.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "internal/handlers/digest.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/digest/digest.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

class DigestHandlerTest : public ::testing::Test {
 protected:
  // sendmail is recorded with a default successful run. The runner's portal base fixes the host
  // that mailed links start with.
  void SetUp() override {
    bin.Add("sendmail");
    repo = quarantine::New(db.Pool(), blobs.Path());
    handler = std::make_unique<DigestHandler>(
        digest::Runner{.Pool = db.Pool(), .PortalBase = "http://portal.test", .From = {}, .SendmailBin = {}, .Now = {}},
        digest::Tokens(db.Pool()), repo, audit::New(db.Pool()));
    // Admin routes sit under /api/v1, while the public links are mounted at the root.
    auto api = engine.Sub("/api/v1");
    handler->Register(api);
    handler->RegisterPublic(engine.Root());
    // The server starts last, so every route is registered before the first request.
    server = std::make_unique<orvane::testing::LiveServer>(engine);
    server->Start();
  }
  void TearDown() override { server->Stop(); }

  // Every request carries the admin X-Actor header, even the public links. The audit checks below
  // show the link's actor comes from the token instead.
  http::ClientResponse call(const std::string& method, const std::string& target) {
    return server->Call(ctx, method, target, "", {{"X-Actor", "admin@example.org"}});
  }
  // The button of the link's page: the POST that acts.
  http::ClientResponse click(const std::string& action, const std::string& token) {
    return call("POST", "/portal/digest/action?token=" + token + "&action=" + action);
  }
  // Opening the link, as a browser or a mail scanner does.
  http::ClientResponse open(const std::string& action, const std::string& token) {
    return call("GET", "/portal/digest/action?token=" + token + "&action=" + action);
  }
  // Everything a link could change: spent tokens, message states, audit
  // entries, blob files, sendmail calls.
  std::string footprint() {
    auto r = row("SELECT (SELECT count(*) FROM portal_digest_tokens WHERE used_at IS NOT NULL),"
                 " (SELECT string_agg(id || ':' || status, ',' ORDER BY id) FROM quarantine_messages),"
                 " (SELECT count(*) FROM audit_log WHERE action LIKE 'mail_digest.%' AND action <> 'mail_digest.run')");
    size_t blobFiles = 0;
    // Every entry under the blob folder counts, directories included, so any created or removed
    // file changes the number.
    for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(blobs.Path())) ++blobFiles;
    return fmt::format("spent={} states={} audits={} blobs={} sendmail={}", r.Text(0), r.Text(1), r.Text(2),
                       blobFiles, bin.CallsTo("sendmail").size());
  }
  // Failures throw, so a broken query fails the test with the database's own message instead of a
  // default row.
  database::Row row(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->QueryRow(ctx, sql, args);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }
  void exec(std::string_view sql, const database::Params& args = {}) {
    if (auto r = db.Pool()->Exec(ctx, sql, args); !r) throw std::runtime_error(r.error().Text());
  }
  // Stores a held message through the real repository (blob file included).
  quarantine::Message hold(const std::string& recipient, const std::string& body = "Subject: hi\r\n\r\nbody\r\n") {
    auto m = repo->Store(ctx, quarantine::StoreRequest{.DomainID = {}, .Sender = "s@bad.example", .Recipient = recipient,
                                                       .Subject = "hi", .RspamdScore = 9.0, .Reason = {}},
                         body);
    if (!m) throw std::runtime_error(m.error().Text());
    return *m;
  }
  // A stored token as the runner would make it; returns the raw token.
  std::string issue(std::string_view action, std::optional<int64_t> entry, std::string email = "anna@example.org",
                    std::string age = "1 minute") {
    auto raw = digest::NewToken();
    if (!raw) throw std::runtime_error(raw.error().Text());
    exec("INSERT INTO portal_digest_tokens (token_hash, email, action, entry_id, created_at) "
         "VALUES ($1, $2, $3, $4, NOW() - $5::interval)",
         {digest::HashToken(*raw), email, std::string(action), entry, age});
    return *raw;
  }
  bool spent(const std::string& raw) {
    // A token counts as spent once used_at is set.
    return !row("SELECT used_at IS NULL FROM portal_digest_tokens WHERE token_hash = $1", {digest::HashToken(raw)}).Bool(0);
  }
  std::string status(int64_t id) { return std::string(row("SELECT status FROM quarantine_messages WHERE id = $1", {id}).Text(0)); }
  int64_t audits(std::string_view action) {
    return row("SELECT count(*) FROM audit_log WHERE action = $1", {std::string(action)}).Int64(0);
  }

  // The common frame of every result page, together with its heading colour, heading and subline,
  // is checked here.
  static void expectPage(const http::ClientResponse& r, int code, const std::string& colour, const std::string& heading,
                         const std::string& subline) {
    EXPECT_EQ(r.Status, code) << r.Body;
    EXPECT_EQ(r.Header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(r.Body, AllOf(HasSubstr("<html lang=\"de\">"), HasSubstr("<title>Orvane</title>"),
                              HasSubstr("max-width:520px"), HasSubstr("color:" + colour + ";\">" + heading + "</div>"),
                              HasSubstr("color:#94A3B8;\">" + subline + "</div>")));
  }

  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  orvane::testing::StandIns bin;
  orvane::testing::TempDir blobs{"orvane-digest-blobs"};
  std::shared_ptr<quarantine::PGRepo> repo;
  std::unique_ptr<DigestHandler> handler;
  http::Engine engine;
  std::unique_ptr<orvane::testing::LiveServer> server;
};

TEST_F(DigestHandlerTest, MissingOrWrongActionIsAnInvalidLink) {
  auto m = hold("anna@example.org");
  auto raw = issue("release", m.ID);

  // Without "action" (or "token") nothing is looked up: the token stays valid.
  for (const std::string method : {"GET", "POST"}) {
    expectPage(call(method, "/portal/digest/action?token=" + raw), 400, "#EF4444", "Ung\xC3\xBCltiger Link",
               "Link is invalid.");
    expectPage(call(method, "/portal/digest/action?action=release&token="), 400, "#EF4444", "Ung\xC3\xBCltiger Link",
               "Link is invalid.");
  }
  EXPECT_FALSE(spent(raw));

  // Opened with the wrong action: the same page, but opening spends nothing.
  expectPage(open("discard", raw), 400, "#EF4444", "Ung\xC3\xBCltiger Link", "Link is invalid.");
  EXPECT_FALSE(spent(raw));

  // The wrong action spends the token; the right one then finds it used.
  expectPage(click("discard", raw), 400, "#EF4444", "Ung\xC3\xBCltiger Link", "Link is invalid.");
  EXPECT_TRUE(spent(raw));
  expectPage(click("release", raw), 404, "#EF4444", "Link abgelaufen oder bereits verwendet",
             "Link has expired or has already been used.");
  EXPECT_EQ(status(m.ID), "quarantined");
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
}

TEST_F(DigestHandlerTest, TokensLiveTwentyFourHours) {
  auto m = hold("anna@example.org");
  // A token 25 hours old is refused and one 23 hours old still works. An unknown token gets the
  // same 404 page as an expired one.
  expectPage(click("release", issue("release", m.ID, "anna@example.org", "25 hours")), 404, "#EF4444",
             "Link abgelaufen oder bereits verwendet", "Link has expired or has already been used.");
  expectPage(click("release", issue("release", m.ID, "anna@example.org", "23 hours")), 200, "#10B981", "Zugestellt",
             "Delivered.");
  expectPage(click("release", "no-such-token"), 404, "#EF4444", "Link abgelaufen oder bereits verwendet",
             "Link has expired or has already been used.");
  // Opening answers the same error pages.
  expectPage(open("release", issue("release", m.ID, "anna@example.org", "25 hours")), 404, "#EF4444",
             "Link abgelaufen oder bereits verwendet", "Link has expired or has already been used.");
  expectPage(open("release", "no-such-token"), 404, "#EF4444", "Link abgelaufen oder bereits verwendet",
             "Link has expired or has already been used.");
}

// Opening a release or discard link shows one button that posts the same
// query back; only that post acts.
TEST_F(DigestHandlerTest, OpeningALinkAsksBeforeActing) {
  auto m = hold("anna@example.org");
  struct Case {
    std::string action, heading, button, colour;
  };
  const std::vector<Case> cases = {
      {"release", "Nachricht zustellen?", "Zustellen / Release", "#10B981"},
      {"discard", "Nachricht verwerfen?", "Verwerfen / Discard", "#EF4444"},
  };
  for (const auto& c : cases) {
    auto raw = issue(c.action, m.ID);
    // Extra parameters travel along, escaped for the attribute.
    const std::string query = "token=" + raw + "&action=" + c.action + "&x=%22%3E%3Cb%3E";
    auto page = call("GET", "/portal/digest/action?" + query);
    expectPage(page, 200, "#0F172A", c.heading, c.heading == "Nachricht zustellen?"
                                                     ? "Release this message to your inbox?"
                                                     : "Discard this message for good?");
    // The form posts back the same query, with & written as &amp; and the extra parameter still
    // percent-encoded.
    EXPECT_THAT(page.Body, HasSubstr("<form method=\"post\" action=\"/portal/digest/action?token=" + raw +
                                     "&amp;action=" + c.action + "&amp;x=%22%3E%3Cb%3E\""));
    EXPECT_THAT(page.Body, HasSubstr("background:" + c.colour + ";"));
    EXPECT_THAT(page.Body, HasSubstr(">" + c.button + "</button>"));
    EXPECT_THAT(page.Body, Not(HasSubstr("<script")));
    // Showing the question page neither spends the token nor changes the message.
    EXPECT_FALSE(spent(raw)) << c.action;
    EXPECT_EQ(status(m.ID), "quarantined");
  }
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());

  // "view" changes nothing, so opening it redirects at once (and spends it).
  auto view = issue("view", m.ID);
  auto r = open("view", view);
  EXPECT_EQ(r.Status, 303);
  EXPECT_EQ(r.Header.Get("Location"), "/#/quarantine");
  EXPECT_TRUE(spent(view));
  // A stored action no link is made for.
  expectPage(open("archive", issue("archive", m.ID)), 400, "#EF4444", "Unbekannte Aktion", "Unknown action.");
}

// A mail scanner opens every link of a digest: nothing may happen until a
// person presses a button.
TEST_F(DigestHandlerTest, ScannerOpeningEveryLinkOfADigestChangesNothing) {
  // The digest only sends mail once the config row with id 1 is both enabled and active.
  exec("UPDATE mail_config SET digest_enabled = true, active = true WHERE id = 1");
  auto first = hold("anna@example.org", "Subject: one\r\n\r\n1\r\n");
  auto second = hold("anna@example.org", "Subject: two\r\n\r\n2\r\n");
  // Both held messages share one recipient, so the run sends one mail with two entries.
  ASSERT_EQ(call("POST", "/api/v1/mail/digest/run").Body, R"({"recipients":1,"mails_sent":1,"entries_total":2})");
  auto mails = bin.CallsTo("sendmail");
  ASSERT_EQ(mails.size(), 1u);
  std::vector<std::string> links;
  // Only hrefs under the portal base are captured, and the path and query part is kept as the
  // request target.
  const std::regex href(R"re(href="http://portal\.test(/portal/digest/action\?[^"]+)")re");
  for (auto it = std::sregex_iterator(mails[0].Stdin.begin(), mails[0].Stdin.end(), href); it != std::sregex_iterator();
       ++it) {
    links.push_back(std::regex_replace((*it)[1].str(), std::regex("&amp;"), "&"));
  }
  // Each message contributes a release and a discard link, four links in all.
  ASSERT_EQ(links.size(), 4u);  // release and discard of both messages

  const std::string before = footprint();
  for (const auto& link : links) {
    // Each link is opened twice, as a scanner might, and every opening answers 200.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(call("GET", link).Status, 200) << link;
  }
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(status(first.ID), "quarantined");
  EXPECT_EQ(status(second.ID), "quarantined");

  // The button then acts, once.
  std::string releaseFirst;
  for (const auto& link : links) {
    // The trailing "&" stops an ID from matching a longer ID that starts with the same digits.
    if (link.find("action=release") != std::string::npos &&
        link.find("id=" + std::to_string(first.ID) + "&") != std::string::npos) {
      releaseFirst = link;
    }
  }
  ASSERT_FALSE(releaseFirst.empty());
  expectPage(call("POST", releaseFirst), 200, "#10B981", "Zugestellt", "Delivered.");
  EXPECT_EQ(status(first.ID), "released");
  EXPECT_EQ(status(second.ID), "quarantined");
  // The second sendmail call is the release itself, after the digest mail.
  EXPECT_EQ(bin.CallsTo("sendmail").size(), 2u);
  expectPage(call("GET", releaseFirst), 404, "#EF4444", "Link abgelaufen oder bereits verwendet",
             "Link has expired or has already been used.");
}

TEST_F(DigestHandlerTest, ReleaseIgnoresLetterCaseOfTheStoredRecipient) {
  // The stored recipient has mixed case while the token holds the lowercase address, and the
  // release still matches.
  auto m = hold("Anna@Example.ORG", "Subject: held\r\n\r\nthe raw bytes\r\n");
  auto raw = issue("release", m.ID);
  auto r = click("release", raw);
  expectPage(r, 200, "#10B981", "Zugestellt", "Delivered.");
  EXPECT_THAT(r.Body, HasSubstr("color:#475569;\">Die Nachricht wurde in Ihren Posteingang freigegeben.</div>"));

  auto calls = bin.CallsTo("sendmail");
  ASSERT_EQ(calls.size(), 1u);
  // The message goes to the recipient as stored, with the blob's raw bytes on standard input.
  EXPECT_EQ(calls[0].Argv(), (std::vector<std::string>{"sendmail", "-i", "--", "Anna@Example.ORG"}));
  EXPECT_EQ(calls[0].Stdin, "Subject: held\r\n\r\nthe raw bytes\r\n");
  EXPECT_EQ(status(m.ID), "released");
  // released_by records the token's address, not the stored spelling.
  EXPECT_EQ(row("SELECT released_by FROM quarantine_messages WHERE id = $1", {m.ID}).Text(0), "anna@example.org");
  // The blob stays after a release.
  EXPECT_TRUE(std::filesystem::exists(repo->BlobPath(m)));

  auto a = row("SELECT actor, subject, detail->>'status', detail->>'id' FROM audit_log WHERE action = 'mail_digest.release'");
  // The audit actor is the token's mailbox, not the X-Actor header sent with the request.
  EXPECT_EQ(a.Text(0), "anna@example.org");
  // The audit subject is the first 16 characters of the blob ID.
  EXPECT_EQ(a.Text(1), m.BlobID.substr(0, 16));
  EXPECT_EQ(a.Text(2), "quarantined");  // the message as read before the change
  EXPECT_EQ(a.Text(3), std::to_string(m.ID));
}

TEST_F(DigestHandlerTest, ViewRedirectsToTheFrontEnd) {
  // A view token without a message entry is still accepted and redirects.
  auto r = click("view", issue("view", std::nullopt));
  EXPECT_EQ(r.Status, 303);
  EXPECT_EQ(r.Header.Get("Location"), "/#/quarantine");
  EXPECT_EQ(r.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Body, "");
}

TEST_F(DigestHandlerTest, DiscardThenTheOtherLinks) {
  auto m = hold("anna@example.org");
  auto rel = issue("release", m.ID), dis = issue("discard", m.ID), view = issue("view", m.ID);

  auto r = click("discard", dis);
  expectPage(r, 200, "#64748B", "Gel\xC3\xB6scht", "Discarded.");
  EXPECT_THAT(r.Body, HasSubstr("Die Nachricht wurde endg\xC3\xBCltig verworfen."));
  EXPECT_EQ(status(m.ID), "discarded");
  // Discarding deletes the blob file, unlike a release.
  EXPECT_FALSE(std::filesystem::exists(repo->BlobPath(m)));
  EXPECT_EQ(audits("mail_digest.discard"), 1);

  // The release link now fails at the re-submission: the blob file is gone.
  r = click("release", rel);
  EXPECT_EQ(r.Status, 502);
  EXPECT_THAT(r.Body, HasSubstr("Delivery failed: open "));
  EXPECT_EQ(status(m.ID), "discarded");
  // The view token is unaffected by the earlier actions.
  EXPECT_EQ(click("view", view).Status, 303);
}

TEST_F(DigestHandlerTest, DiscardAfterAnAdministratorsRelease) {
  auto m = hold("anna@example.org");
  // An administrator's release moves the message out of the state a discard requires.
  ASSERT_TRUE(repo->MarkReleased(ctx, m.ID, "admin@example.org"));
  auto r = click("discard", issue("discard", m.ID));
  // The repository's state error is shown in the subline with a 500. Both the blob and the
  // released state remain, and no audit is written.
  expectPage(r, 500, "#EF4444", "L\xC3\xB6schen fehlgeschlagen",
             "Discard failed: message not in a releasable/discardable state");
  EXPECT_EQ(status(m.ID), "released");
  EXPECT_TRUE(std::filesystem::exists(repo->BlobPath(m)));
  EXPECT_EQ(audits("mail_digest.discard"), 0);
}

TEST_F(DigestHandlerTest, FailedDeliveryShowsTheEscapedError) {
  auto m = hold("anna@example.org");
  // A failing sendmail's stderr contains HTML metacharacters, to check the error page escapes
  // them.
  bin.Add("sendmail", {.ExitCode = 75, .Stderr = "can't <queue> \"mail\" & more\n"});
  auto raw = issue("release", m.ID);
  auto r = click("release", raw);
  // The exit status and stderr text appear in the subline with every metacharacter escaped, and
  // the status code is 502.
  expectPage(r, 502, "#EF4444", "Zustellung fehlgeschlagen",
             "Delivery failed: sendmail anna@example.org: exit status 75 (can&#39;t &lt;queue&gt; &quot;mail&quot; &amp; more)");
  EXPECT_THAT(r.Body, Not(HasSubstr("<queue>")));
  EXPECT_EQ(status(m.ID), "quarantined");
  EXPECT_EQ(audits("mail_digest.release"), 0);
  // The click spent the token all the same.
  expectPage(click("release", raw), 404, "#EF4444", "Link abgelaufen oder bereits verwendet",
             "Link has expired or has already been used.");
}

TEST_F(DigestHandlerTest, OtherFailures) {
  auto m = hold("anna@example.org");
  // A token issued to another mailbox.
  expectPage(click("release", issue("release", m.ID, "mallory@example.org")), 502, "#EF4444",
             "Zustellung fehlgeschlagen", "Delivery failed: token does not match recipient");
  expectPage(click("discard", issue("discard", m.ID, "mallory@example.org")), 500, "#EF4444",
             "L\xC3\xB6schen fehlgeschlagen", "Discard failed: token does not match recipient");
  EXPECT_EQ(status(m.ID), "quarantined");
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
  // A message that no longer exists.
  expectPage(click("discard", issue("discard", 999999)), 500, "#EF4444", "L\xC3\xB6schen fehlgeschlagen",
             "Discard failed: quarantine message not found");
  // A stored action no link is made for.
  expectPage(click("archive", issue("archive", m.ID)), 400, "#EF4444", "Unbekannte Aktion", "Unknown action.");
  // The database failing under the lookup reveals nothing.
  auto raw = issue("release", m.ID);
  // Dropping the token table makes the lookup fail. The page then shows only a generic internal
  // error, without the database message.
  exec("DROP TABLE portal_digest_tokens");
  auto r = click("release", raw);
  expectPage(r, 500, "#EF4444", "Interner Fehler", "Internal error.");
  EXPECT_THAT(r.Body, Not(HasSubstr("portal_digest_tokens")));
}

TEST_F(DigestHandlerTest, RunEndpoint) {
  // Switched off: zero counts, still audited.
  auto r = call("POST", "/api/v1/mail/digest/run");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, R"({"recipients":0,"mails_sent":0,"entries_total":0})");
  auto a = row("SELECT actor, subject IS NULL, detail::text FROM audit_log WHERE action = 'mail_digest.run'");
  EXPECT_EQ(a.Text(0), "admin@example.org");
  EXPECT_TRUE(a.Bool(1));
  EXPECT_EQ(a.Text(2), R"({"mails_sent": 0, "recipients": 0, "entries_total": 0})");

  // Switched on: the mail's release link works end to end.
  exec("UPDATE mail_config SET digest_enabled = true, active = true WHERE id = 1");
  // The stored recipient has capitals, and released_by below is all lowercase.
  auto m = hold("Bea@Example.org");
  r = call("POST", "/api/v1/mail/digest/run");
  EXPECT_EQ(r.Body, R"({"recipients":1,"mails_sent":1,"entries_total":1})");
  auto mails = bin.CallsTo("sendmail");
  ASSERT_EQ(mails.size(), 1u);
  std::smatch link;
  // The link's query has the fixed order action, id, token, with & escaped as &amp; inside the
  // href.
  ASSERT_TRUE(std::regex_search(mails[0].Stdin, link,
                                std::regex(R"re(href="http://portal\.test(/portal/digest/action\?action=release&amp;id=(\d+)&amp;token=[A-Za-z0-9_-]+)")re")));
  EXPECT_EQ(std::stoll(link[2]), m.ID);
  std::string target = std::regex_replace(link[1].str(), std::regex("&amp;"), "&");
  // Opening the link shows the question page and leaves the message held. Only the POST releases
  // it.
  EXPECT_EQ(call("GET", target).Status, 200);
  EXPECT_EQ(status(m.ID), "quarantined");
  expectPage(call("POST", target), 200, "#10B981", "Zugestellt", "Delivered.");
  EXPECT_EQ(status(m.ID), "released");
  EXPECT_EQ(row("SELECT released_by FROM quarantine_messages WHERE id = $1", {m.ID}).Text(0), "bea@example.org");

  // A failing run: 500 with the counts so far, no audit entry.
  exec("DROP TABLE quarantine_messages CASCADE");
  r = call("POST", "/api/v1/mail/digest/run");
  EXPECT_EQ(r.Status, 500);
  EXPECT_THAT(r.Body, ::testing::MatchesRegex(
                          R"re(\{"error":"list recipients: ERROR: relation \\"quarantine_messages\\" does not exist.*","stats":\{"recipients":0,"mails_sent":0,"entries_total":0\}\})re"));
  // The count stays at the two earlier successful runs, so a failed run is not audited.
  EXPECT_EQ(audits("mail_digest.run"), 2);
}

TEST(ResultPageTest, EscapesHeadingAndSublineButNotTheParagraph) {
  // The heading and subline are HTML-escaped, while the paragraph argument is inserted as given.
  auto page = renderResultPage("#10B981", "A & B", "<i>'x'</i> \"y\"", "<strong>ok</strong>");
  EXPECT_THAT(page, HasSubstr(">A &amp; B</div>"));
  EXPECT_THAT(page, HasSubstr(">&lt;i&gt;&#39;x&#39;&lt;/i&gt; &quot;y&quot;</div>"));
  EXPECT_THAT(page, HasSubstr("color:#475569;\"><strong>ok</strong></div>"));
  // Without a paragraph argument, the page has no paragraph element in that colour.
  EXPECT_THAT(renderResultPage("#EF4444", "H", "S"), Not(HasSubstr("#475569")));
  // sameEmail ignores ASCII letter case but not surrounding whitespace, and the two names that
  // differ in their multibyte bytes compare unequal.
  EXPECT_TRUE(sameEmail("Anna@Example.ORG", "anna@example.org"));
  EXPECT_FALSE(sameEmail(" anna@example.org", "anna@example.org"));
  EXPECT_FALSE(sameEmail("\xC3\x84nna@x", "\xC3\xA4nna@x"));
}

}  // namespace
}  // namespace orvane::handlers
