// portalaliases against a real database, and the confirmation mail through
// a recording sendmail stand-in, read back by Python's email package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/portalaliases/aliases.hpp"
#include "tests/platform/mail/mailcheck.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"

namespace orvane::portalaliases {
namespace {

// kCap is high enough that only LimitCountsOtherAliasesOfThePrimary, which passes its own cap of
// 2, can hit the limit.
constexpr const char* kAlice = "alice@example.com";
constexpr int64_t kCap = 20;

// Each test gets a fresh TestDatabase and a PGRepo on its pool. The helpers throw on error, and
// gtest reports an exception escaping a test body as a failure, so no test goes on with a default
// value.
class AliasRepoTest : public ::testing::Test {
 protected:
  Created create(std::string_view primary, std::string_view alias) {
    auto c = repo->Create(ctx, primary, alias, kCap);
    if (!c) throw std::runtime_error(c.error().Text());
    return *c;
  }
  // Reads confirmation_token straight from the table, bypassing the repo, to check that only a
  // hash is stored and that confirming clears it to NULL (nullopt).
  std::optional<std::string> storedToken(int64_t id) {
    auto r = db.Pool()->QueryRow(ctx, "SELECT confirmation_token FROM portal_digest_aliases WHERE id = $1", {id});
    if (!r) throw std::runtime_error(r.error().Text());
    return r->OptText(0);
  }
  // Each alias becomes its address plus "+" if confirmed or "-" if pending, so one vector compares
  // both order and state; the lists below come back sorted by alias.
  std::vector<std::string> aliasesOf(std::string_view primary) {
    auto l = repo->ListByPrimary(ctx, primary);
    if (!l) throw std::runtime_error(l.error().Text());
    std::vector<std::string> out;
    for (const auto& a : *l) out.push_back(a.AliasEmail + (a.Confirmed ? "+" : "-"));
    return out;
  }

  // Members initialise in declaration order, and repo is built from db.Pool(), so db must stay
  // declared before repo.
  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  std::shared_ptr<PGRepo> repo = New(db.Pool());
};

TEST_F(AliasRepoTest, CreateRefusesBadAddresses) {
  struct Case {
    std::string primary, alias, text;
    const ErrorKind* kind;
  };
  // One message covers empty, blank, @-less and control-character aliases, including U+0085, whose
  // UTF-8 form is the two bytes C2 85.
  const std::string badAlias = "invalid alias: alias must look like an email address";
  const std::vector<Case> cases = {
      {"", "shared@example.com", "invalid alias: primary missing", &kInvalid},
      {"alice", "shared@example.com", "invalid alias: primary missing", &kInvalid},
      {kAlice, "", badAlias, &kInvalid},
      {kAlice, "   ", badAlias, &kInvalid},
      {kAlice, "shared.example.com", badAlias, &kInvalid},
      {kAlice, "shared@example.com\nbcc@evil.example", badAlias, &kInvalid},
      {kAlice, "sha\rred@example.com", badAlias, &kInvalid},
      {kAlice, "sha\tred@example.com", badAlias, &kInvalid},
      {kAlice, "sha\x7fred@example.com", badAlias, &kInvalid},
      {kAlice, "sha\xc2\x85red@example.com", badAlias, &kInvalid},  // U+0085, a C1 control
      {kAlice, " ALICE@example.com\t", "alias and primary cannot be the same address", &kSameAddress},
      {" Alice@Example.COM ", "alice@example.com", "alias and primary cannot be the same address", &kSameAddress},
  };
  for (const auto& c : cases) {
    auto r = repo->Create(ctx, c.primary, c.alias, kCap);
    ASSERT_FALSE(r) << Quote(c.alias);
    EXPECT_EQ(r.error().Text(), c.text) << Quote(c.alias);
    EXPECT_TRUE(r.error().Is(*c.kind)) << Quote(c.alias);
  }
  // None of the refused calls left a row behind.
  EXPECT_EQ(aliasesOf(kAlice), std::vector<std::string>{});
}

// Create trims and lower-cases both addresses, stores a pending row with no confirmation time, and
// returns a 43-character token drawn only from the URL-safe base64 alphabet.
TEST_F(AliasRepoTest, CreateStoresNormalisedPendingRowAndOnlyTheTokenHash) {
  auto c = create(" Alice@Example.COM ", "  Shared@Example.COM ");
  EXPECT_GT(c.Stored.ID, 0);
  EXPECT_EQ(c.Stored.PrimaryEmail, kAlice);
  EXPECT_EQ(c.Stored.AliasEmail, "shared@example.com");
  EXPECT_FALSE(c.Stored.Confirmed);
  EXPECT_FALSE(c.Stored.ConfirmedAt);
  ASSERT_EQ(c.Token.size(), 43u);
  EXPECT_EQ(c.Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The table never holds the link's token itself.
  EXPECT_EQ(storedToken(c.Stored.ID), platform::crypto::SHA256Hex(c.Token));
  // The record's JSON has no token and no confirmed_at while pending.
  const std::string js = json::Encode(c.Stored);
  // rfind(x, 0) == 0 is a prefix test: the record opens with these keys in this order, with
  // confirmed false and no confirmed_at.
  EXPECT_EQ(js.rfind(R"({"id":)" + std::to_string(c.Stored.ID) +
                         R"(,"primary_email":"alice@example.com","alias_email":"shared@example.com",)"
                         R"("confirmed":false,"created_at":")", 0), 0u) << js;
  EXPECT_EQ(js.find("token"), std::string::npos);
}

// One plain addr-spec and nothing else: the alias becomes the To header of
// a sendmail -t mail, which mails every address it can read there.
TEST(AddrSpec, OnlyOnePlainAddress) {
  struct Case {
    std::string in;
    bool ok;
  };
  // Accepted is one dot-atom local part, including RFC specials such as ' & ! # $ % * / = ? ^ ` {
  // | } ~, and a domain of two or more hyphen-trimmed labels. Refused are lists, display names,
  // groups, comments, quotes, literals, stray or doubled dots, non-ASCII, a 65-character local
  // part and a 64-character label.
  const std::vector<Case> cases = {
      {"shared@example.com", true},
      {"first.last+tag@sub.example.co", true},
      {"o'neil&co!#$%*/=?^_`{|}~-@example.com", true},
      {"a@xn--bcher-kva.example", true},
      {"a@x.example, b@y.example", false},  // a list
      {"a@x.example,b@y.example", false},
      {"a@x.example;b@y.example", false},
      {"a@x.example b@y.example", false},
      {"Team <team@example.com>", false},  // display name
      {"<team@example.com>", false},       // angle brackets
      {"team: a@x.example;", false},       // group
      {"team@example.com (Team)", false},  // comment
      {"(c)team@example.com", false},
      {"\"a,b\"@example.com", false},  // quoted local part
      {"a@[127.0.0.1]", false},        // domain literal
      {"a@b@example.com", false},
      {".a@example.com", false},
      {"a.@example.com", false},
      {"a..b@example.com", false},
      {"a@example", false},  // one label
      {"a@-x.example", false},
      {"a@x-.example", false},
      {"a@x..example", false},
      {"a@example.com.", false},
      {"\xC3\xA4@example.com", false},  // non-ASCII
      {std::string(65, 'a') + "@example.com", false},
      {"a@" + std::string(64, 'b') + ".example", false},
      {"", false},
  };
  // Quote keeps control and non-ASCII bytes readable in the failure output.
  for (const auto& c : cases) EXPECT_EQ(isAddrSpec(c.in), c.ok) << Quote(c.in);
}

TEST_F(AliasRepoTest, CreateRefusesAnythingButOneAddress) {
  // These inputs pass the basic "@" test yet are refused with the longer structural message,
  // distinct from badAlias.
  for (const char* bad : {"a@x.example, b@y.example", "Team <team@example.com>", "<odd>@example.com"}) {
    auto r = repo->Create(ctx, kAlice, bad, kCap);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kInvalid)) << bad;
    EXPECT_EQ(r.error().Text(), "invalid alias: alias must be exactly one address like name@example.com, without "
                                "display name, list, group, comment, angle brackets or quotes");
  }
  EXPECT_EQ(aliasesOf(kAlice), std::vector<std::string>{});
}

// With cap 2 and two aliases stored, a third address gets kLimitReached, and the text carries the
// cap.
TEST_F(AliasRepoTest, LimitCountsOtherAliasesOfThePrimary) {
  create(kAlice, "a@example.org");
  create(kAlice, "b@example.org");
  auto full = repo->Create(ctx, kAlice, "c@example.org", 2);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kLimitReached));
  EXPECT_EQ(full.error().Text(), "alias limit reached: at most 2 aliases per user");
  // A known pair may be asked for again; another primary has its own count.
  EXPECT_TRUE(repo->Create(ctx, kAlice, "B@example.org", 2));
  EXPECT_TRUE(repo->Create(ctx, "bob@example.com", "c@example.org", 2));
  EXPECT_EQ(aliasesOf(kAlice), (std::vector<std::string>{"a@example.org-", "b@example.org-"}));
}

// Pending looks without spending; a link older than 7 days neither shows
// nor confirms.
TEST_F(AliasRepoTest, PendingDoesNotSpendAndLinksExpireAfterSevenDays) {
  // Two lookups with a padded token both succeed and the stored hash is unchanged, so Pending
  // trims its input and does not use up the link.
  auto c = create(kAlice, "shared@example.com");
  for (int i = 0; i < 2; ++i) {
    auto p = repo->Pending(ctx, " " + c.Token + " ");
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->AliasEmail, "shared@example.com");
    EXPECT_FALSE(p->Confirmed);
  }
  EXPECT_EQ(storedToken(c.Stored.ID), platform::crypto::SHA256Hex(c.Token));

  // Sets confirmation_sent_at on every row to NOW() minus the interval; the validity window is
  // measured from that column.
  auto age = [&](const char* interval) {
    ASSERT_TRUE(db.Pool()->Exec(ctx, "UPDATE portal_digest_aliases SET confirmation_sent_at = NOW() - $1::interval",
                                {std::string(interval)}));
  };
  // One minute past 7 days, both Pending and Confirm report kNotFound.
  age("7 days 1 minute");
  EXPECT_TRUE(repo->Pending(ctx, c.Token).error().Is(kNotFound));
  EXPECT_TRUE(repo->Confirm(ctx, c.Token).error().Is(kNotFound));
  // One hour inside the window, Confirm works; afterwards Pending finds nothing because the token
  // is used up.
  age("6 days 23 hours");
  EXPECT_TRUE(repo->Confirm(ctx, c.Token));
  EXPECT_TRUE(repo->Pending(ctx, c.Token).error().Is(kNotFound));  // spent

  // Asking again restarts the 7 days.
  age("30 days");
  // Even after 30 days, a repeated Create issues a fresh token and resets the clock, so it
  // confirms.
  auto again = create(kAlice, "shared@example.com");
  EXPECT_TRUE(repo->Confirm(ctx, again.Token));
}

TEST_F(AliasRepoTest, ConfirmSpendsTheTokenAndAskingAgainMakesItPending) {
  auto first = create(kAlice, "shared@example.com");
  // Empty, blank and unknown tokens find nothing.
  for (const char* bad : {"", "   ", "not-a-token"}) {
    auto r = repo->Confirm(ctx, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kNotFound));
    EXPECT_EQ(r.error().Text(), "alias not found");
  }
  // The stored hash is no token either.
  EXPECT_FALSE(repo->Confirm(ctx, *storedToken(first.Stored.ID)));

  // Surrounding blanks and a newline are trimmed before the token is matched.
  auto ok = repo->Confirm(ctx, " " + first.Token + "\n");  // trimmed
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->ID, first.Stored.ID);
  EXPECT_TRUE(ok->Confirmed);
  ASSERT_TRUE(ok->ConfirmedAt);
  // Confirming clears the stored hash, which is why the same link fails straight after.
  EXPECT_EQ(storedToken(first.Stored.ID), std::nullopt);
  auto again = repo->Confirm(ctx, first.Token);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kNotFound));

  // Asking again for the confirmed pair: same row, pending, new token; the
  // old link is dead and the new one works.
  auto second = create(kAlice, "SHARED@example.com");
  EXPECT_EQ(second.Stored.ID, first.Stored.ID);
  EXPECT_FALSE(second.Stored.Confirmed);
  EXPECT_FALSE(second.Stored.ConfirmedAt);
  EXPECT_NE(second.Token, first.Token);
  // Each Create replaces the stored token, so only the latest link works.
  auto third = create(kAlice, "shared@example.com");
  EXPECT_FALSE(repo->Confirm(ctx, second.Token));
  EXPECT_TRUE(repo->Confirm(ctx, third.Token));
}

TEST_F(AliasRepoTest, ListsConfirmedSetAndDeleteBelongToThePrimary) {
  auto zeta = create(kAlice, "zeta@example.com");
  auto beta = create(kAlice, "beta@example.com");
  auto gamma = create(kAlice, "gamma@example.com");
  auto bobs = create("bob@example.com", "team@example.com");
  ASSERT_TRUE(repo->Confirm(ctx, zeta.Token));
  ASSERT_TRUE(repo->Confirm(ctx, beta.Token));
  ASSERT_TRUE(repo->Confirm(ctx, bobs.Token));

  // ListByPrimary trims and lower-cases the primary and lists pending rows too; a blank primary
  // gives an empty list, not an error.
  EXPECT_EQ(aliasesOf(" ALICE@example.com"),
            (std::vector<std::string>{"beta@example.com+", "gamma@example.com-", "zeta@example.com+"}));
  EXPECT_EQ(aliasesOf("   "), std::vector<std::string>{});
  // ConfirmedAliases omits pending gamma, and its order follows creation, zeta before beta, not
  // the alphabet.
  auto confirmed = repo->ConfirmedAliases(ctx, "Alice@Example.com");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(*confirmed, (std::vector<std::string>{"zeta@example.com", "beta@example.com"}));  // order of request

  // Bob cannot delete Alice's alias, Alice can; a second delete finds nothing.
  auto st = repo->Delete(ctx, gamma.Stored.ID, "bob@example.com");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNotFound));
  EXPECT_TRUE(repo->Delete(ctx, gamma.Stored.ID, " Alice@Example.com "));
  EXPECT_FALSE(repo->Delete(ctx, gamma.Stored.ID, kAlice));
  EXPECT_FALSE(repo->Delete(ctx, -1, kAlice));
  EXPECT_EQ(aliasesOf(kAlice), (std::vector<std::string>{"beta@example.com+", "zeta@example.com+"}));
}

// -- Mailer ------------------------------------------------------------------------

class MailerTest : public ::testing::Test {
 protected:
  // Each test starts with a recording sendmail on the path; CallsTo returns the arguments and
  // stdin of every run.
  void SetUp() override { bin.Add("sendmail"); }
  orvane::testing::StandIns bin;
  Context ctx = Context::Background();
};

TEST_F(MailerTest, ConfirmationMailAsAMailParserReadsIt) {
  // The trailing slashes on PortalBase collapse to one in the link; a set From becomes both the
  // From header and the -f envelope sender.
  Mailer m{.From = "portal@gw.example.com", .PortalBase = "https://portal.example.com///"};
  ASSERT_TRUE(m.SendConfirmation(ctx, kAlice, "shared@example.com", "TOKEN_abc-123"));
  auto calls = bin.CallsTo("sendmail");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"-t", "-i", "-f", "portal@gw.example.com"}));

  const std::string& raw = calls[0].Stdin;
  // The subject as two encoded words on the wire.
  EXPECT_NE(raw.find("\r\nSubject: =?utf-8?q?Bitte_Alias-Zuordnung_best=C3=A4tigen_/_Please_confirm_alias_ma?= "
                     "=?utf-8?q?pping?=\r\n"),
            std::string::npos)
      << raw;
  // The mail carries no Auto-Submitted header.
  EXPECT_EQ(raw.find("Auto-Submitted"), std::string::npos);

  // No defects means the message parses cleanly. The headers come in this fixed order, and the
  // body is HTML in UTF-8 with no lang attribute and no HTML errors.
  orvane::testing::ParsedMail mail(raw);
  EXPECT_EQ(mail.All("defect"), std::vector<std::string>{});
  EXPECT_EQ(mail.Get("header_names"), "From,To,Subject,Date,MIME-Version,Content-Type,X-Mailer");
  EXPECT_EQ(mail.Get("from"), "portal@gw.example.com");
  EXPECT_EQ(mail.Get("to"), "shared@example.com");
  EXPECT_EQ(mail.Get("subject"), "Bitte Alias-Zuordnung best\xC3\xA4tigen / Please confirm alias mapping");
  EXPECT_EQ(mail.Get("x_mailer"), "Tarvik Orvane");
  EXPECT_EQ(mail.Get("content_type"), "text/html");
  EXPECT_EQ(mail.Get("charset"), "utf-8");
  EXPECT_EQ(mail.Get("body_utf8"), "1");
  EXPECT_FALSE(mail.Has("html_lang"));
  EXPECT_EQ(mail.All("html_error"), std::vector<std::string>{});
  // The body contains exactly one link: the confirm URL with the token.
  EXPECT_EQ(mail.All("link"),
            std::vector<std::string>{"https://portal.example.com/portal/aliases/confirm?token=TOKEN_abc-123"});
  EXPECT_EQ(mail.Get("text"),
            "Best\xC3\xA4tigung erforderlich / Confirmation required "
            "alice@example.com m\xC3\xB6" "chte die Quarant\xC3\xA4ne-Eintr\xC3\xA4ge f\xC3\xBCr shared@example.com "
            "in sein eigenes Portal-Postfach einbinden. "
            "alice@example.com would like to include the quarantine entries for shared@example.com in their own "
            "portal mailbox. "
            "Best\xC3\xA4tigen Sie die Zuordnung nur, wenn Sie diese Weitergabe ausdr\xC3\xBC" "cklich w\xC3\xBCnschen. "
            "Only confirm if you explicitly want this sharing to happen. "
            "Zuordnung best\xC3\xA4tigen / Confirm mapping "
            "Ignorieren Sie diese Mail, wenn Sie die Bitte nicht erwartet haben. "
            "If you were not expecting this request, simply ignore this email.");
}

// With From empty, the header reads "From: noreply" and no -f is passed. The alias's HTML specials
// appear as entities in the source but read back intact.
TEST_F(MailerTest, EmptyFromSendsAsBareNoreplyWithoutEnvelopeSender) {
  Mailer m{.PortalBase = "http://127.0.0.1"};
  ASSERT_TRUE(m.SendConfirmation(ctx, kAlice, "a<b>&\"'@example.com", "tok"));
  auto calls = bin.CallsTo("sendmail");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"-t", "-i"}));
  EXPECT_EQ(calls[0].Stdin.rfind("From: noreply\r\n", 0), 0u) << calls[0].Stdin;
  // Escaped in the HTML, intact after parsing.
  EXPECT_NE(calls[0].Stdin.find("<strong>a&lt;b&gt;&amp;&#34;&#39;@example.com</strong>"), std::string::npos);
  orvane::testing::ParsedMail mail(calls[0].Stdin);
  EXPECT_NE(mail.Get("text").find("for a<b>&\"'@example.com in their own"), std::string::npos) << mail.Get("text");
  EXPECT_EQ(mail.All("link"), std::vector<std::string>{"http://127.0.0.1/portal/aliases/confirm?token=tok"});
}

// Without PortalBase the call fails before sendmail is started.
TEST_F(MailerTest, FailuresAreReported) {
  // Nothing is sent without a base URL.
  Mailer none{.From = "x@example.com"};
  auto st = none.SendConfirmation(ctx, kAlice, "shared@example.com", "tok");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "portal base URL not configured");
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());

  // Re-adding sendmail makes it exit 75 with this stderr. The error gives the status with stderr
  // in parentheses, its trailing newline removed.
  bin.Add("sendmail", {.ExitCode = 75, .Stderr = "sendmail: queue file write error\n"});
  Mailer m{.PortalBase = "http://127.0.0.1"};
  st = m.SendConfirmation(ctx, kAlice, "shared@example.com", "tok");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sendmail: exit status 75 (sendmail: queue file write error)");

  // An explicit program instead of PATH.
  Mailer explicitBin{.PortalBase = "http://127.0.0.1", .SendmailBin = "/nonexistent/sendmail"};
  // An explicit SendmailBin is used instead of a PATH lookup; a missing program still yields an
  // error prefixed "sendmail: ".
  st = explicitBin.SendConfirmation(ctx, kAlice, "shared@example.com", "tok");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("sendmail: ", 0), 0u) << st.error().Text();
}

// ConfirmLink strips every trailing slash from the base, keeps any path such as "/base", and then
// appends "/portal/aliases/confirm?token=" and the token.
TEST(ConfirmLink, TrailingSlashesGo) {
  EXPECT_EQ(ConfirmLink("http://h", "t"), "http://h/portal/aliases/confirm?token=t");
  EXPECT_EQ(ConfirmLink("http://h/base//", "t"), "http://h/base/portal/aliases/confirm?token=t");
}

}  // namespace
}  // namespace orvane::portalaliases
