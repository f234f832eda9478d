// Runner::Emit against a real PostgreSQL with a recording sendmail; the mails
// it receives are read back with Python's MIME and HTML parsers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/json/record.hpp"
#include "tests/platform/mail/mailcheck.hpp"
#include "tests/services/digest/testenv.hpp"

namespace orvane::digest {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testenv::DigestTest;
using Msg = DigestTest::Msg;

// The rows of the digest table: first cells' texts, in order.
std::vector<std::string> rowSubjects(const std::string& html) {
  // Each match is a cell of the table's left-aligned first column; group 1 is its text up to the
  // first '<', and results keep the order they have in the HTML.
  std::vector<std::string> out;
  std::regex cell(R"re(<td style="text-align:left;[^"]*"><div style="color:#0F172A;">([^<]*)</div>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), cell); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Sets TZ for the length of a scope.
class TimeZone {
 public:
  // Saves the previous TZ, if any, and calls tzset so localtime_r in this process sees the new
  // zone at once.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    // Restores the saved zone, or unsets TZ when none was set, then calls tzset again so later
    // tests get the old local time.
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was unset on entry.
  std::optional<std::string> old_;
};

// Everything after the first blank line; the mail's headers must end with CRLF CRLF.
std::string bodyOf(const std::string& mail) { return mail.substr(mail.find("\r\n\r\n") + 4); }

// Finds "Name: " either at the very start of the mail or right after a CRLF, so a header whose
// name merely ends in the same letters does not match. In "From: a\r\nTo: b\r\n", "\r\nTo: " is
// found at 7, pos becomes 9, start is 13, and the result is "b". Returns "" when absent; folded
// continuation lines are not joined.
std::string headerOf(const std::string& mail, const std::string& name) {
  auto pos = mail.find("\r\n" + name + ": ");
  if (mail.rfind(name + ": ", 0) == 0) pos = 0;
  else if (pos == std::string::npos) return "";
  else pos += 2;
  auto start = pos + name.size() + 2;
  return mail.substr(start, mail.find("\r\n", start) - start);
}

TEST_F(DigestTest, GlobalSwitchesMustBothBeOn) {
  addMessage({.recipient = "anna@example.org"});
  struct Case { bool enabled, active; int64_t mails; };
  // Only the combination with both switches on sends; the other three must not even count a
  // recipient.
  for (auto c : {Case{false, false, 0}, Case{true, false, 0}, Case{false, true, 0}, Case{true, true, 1}}) {
    configure(c.enabled, c.active);
    // A sent digest would make the address not yet due in the next pass, so tracking and recorded
    // calls are cleared each time.
    exec("DELETE FROM portal_digest_tracking");
    bin.Clear();
    auto stats = emit();
    EXPECT_EQ(stats.Mails, c.mails) << c.enabled << c.active;
    EXPECT_EQ(stats.Recipients, c.mails) << "nothing is even looked at while switched off";
    EXPECT_EQ(mails().size(), static_cast<size_t>(c.mails));
  }
  // JSON form of RunStats: Mails is encoded as "mails_sent" and Entries as "entries_total".
  EXPECT_EQ(json::Encode(RunStats{}), R"({"recipients":0,"mails_sent":0,"entries_total":0})");
}

// old@ has only a 31-day-old entry and gone@ only a released one, so neither counts; bob is picked
// for yesterday's entry, and his older entries are listed too, newest first, cut at 50.
TEST_F(DigestTest, ThirtyDayWindowAndFiftyNewestEntries) {
  configure();
  addMessage({.recipient = "old@example.org", .age = "31 days"});
  addMessage({.recipient = "gone@example.org", .status = "released"});
  for (int i = 0; i < 60; ++i) {
    // Ages 40 to 99 days, so "old 00" is the newest of these.
    addMessage({.recipient = "bob@example.org", .age = fmt::format("{} days", 40 + i),
                .subject = fmt::format("old {:02}", i)});
  }
  addMessage({.recipient = "bob@example.org", .age = "1 day", .subject = "yesterday"});

  auto stats = emit();
  EXPECT_EQ(stats.Recipients, 1);
  EXPECT_EQ(stats.Mails, 1);
  EXPECT_EQ(stats.Entries, 50);
  auto calls = mails();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(headerOf(calls[0].Stdin, "To"), "bob@example.org");
  auto subjects = rowSubjects(bodyOf(calls[0].Stdin));
  ASSERT_EQ(subjects.size(), 50u);
  EXPECT_EQ(subjects.front(), "yesterday");
  EXPECT_EQ(subjects[1], "old 00");
  // One entry from yesterday plus 49 old ones, "old 00" through "old 48", make 50; the ten oldest
  // are left out.
  EXPECT_EQ(subjects.back(), "old 48");
  EXPECT_THAT(bodyOf(calls[0].Stdin), HasSubstr("50 zur\xC3\xBC" "ckgehaltene Mail(s) f\xC3\xBCr <strong"));
}

TEST_F(DigestTest, AddressesDifferingInCaseAreOneRecipient) {
  configure();
  // Both spellings fold to one lowercase recipient: one mail with both entries, and tracking and
  // tokens stored under the lowercase form.
  addMessage({.recipient = "Anna@Example.ORG", .subject = "one"});
  addMessage({.recipient = "anna@example.org", .subject = "two"});
  auto stats = emit();
  EXPECT_EQ(stats.Recipients, 1);
  EXPECT_EQ(stats.Mails, 1);
  EXPECT_EQ(stats.Entries, 2);
  ASSERT_EQ(mails().size(), 1u);
  EXPECT_EQ(headerOf(mails()[0].Stdin, "To"), "anna@example.org");
  EXPECT_EQ(count("SELECT count(*) FROM portal_digest_tracking WHERE email = 'anna@example.org'"), 1);
  EXPECT_EQ(count("SELECT count(DISTINCT email) FROM portal_digest_tokens"), 1);
}

// Who is due, for one address of example.org whose last digest went out 100
// hours before the run.
TEST_F(DigestTest, OverridesAndIntervals) {
  // Each case is one due-or-not decision against a last digest 100 hours ago. Per the table: a
  // readable user interval beats the domain's; an unreadable user interval falls back to the
  // global one, not the domain's; an empty user interval lets the domain's apply; an unreadable
  // domain or global interval means 24h; a domain override of false suppresses, true sends; an
  // address never sent to is due.
  struct Case {
    std::string name;
    std::string globalInterval = "24h";
    std::optional<std::string> user{};    // portal_user_prefs.digest_interval (row only when set)
    bool userOff = false;
    std::optional<std::string> domain{};  // domains.digest_interval (row only when set)
    std::optional<bool> domainOverride{};
    bool tracked = true;
    // Whether a mail is expected; 100 hours is past 24h and 72h but short of 120h, 168h and 200h.
    bool want;
  };
  const Case cases[] = {
      {.name = "defaults", .want = true},
      {.name = "digest_off", .user = "", .userOff = true, .want = false},
      {.name = "domain off", .domain = "", .domainOverride = false, .want = false},
      {.name = "domain on", .domain = "", .domainOverride = true, .want = true},
      {.name = "domain inherits", .domain = "", .want = true},
      {.name = "weekly domain", .domain = "168h", .want = false},
      {.name = "weekly domain, empty user row", .user = "", .domain = "168h", .want = false},
      {.name = "user 72h beats domain", .user = "72h", .domain = "168h", .want = true},
      {.name = "user 120h", .user = "120h", .want = false},
      {.name = "unreadable user hides domain", .user = "weekly", .domain = "168h", .want = true},
      {.name = "unreadable user, global 200h", .globalInterval = "200h", .user = "nope", .want = false},
      {.name = "unreadable domain gives default", .domain = "soon", .want = true},
      {.name = "global 200h", .globalInterval = "200h", .want = false},
      {.name = "global empty is 24h", .globalInterval = "", .want = true},
      {.name = "global unreadable is 24h", .globalInterval = "daily", .want = true},
      {.name = "never sent, global 200h", .globalInterval = "200h", .tracked = false, .want = true},
  };
  // The fixture's clock is fixed so every case measures its 100 hours from the same instant.
  const auto run = platform::Time::Unix(1'800'000'000);
  now = run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every table the runner reads or writes is emptied, so each case sees only its own rows.
    exec("DELETE FROM quarantine_messages");
    exec("DELETE FROM portal_user_prefs");
    exec("DELETE FROM domains");
    exec("DELETE FROM portal_digest_tracking");
    exec("DELETE FROM portal_digest_tokens");
    bin.Clear();
    configure(true, true, c.globalInterval);
    addMessage({.recipient = "carl@example.org"});
    if (c.user) {
      exec("INSERT INTO portal_user_prefs (email, digest_off, digest_interval) VALUES ('carl@example.org', $1, $2)",
           {c.userOff, *c.user});
    }
    if (c.domain) {
      exec("INSERT INTO domains (name, digest_interval, digest_enabled_override) VALUES ('example.org', $1, $2)",
           {*c.domain, c.domainOverride});
    }
    if (c.tracked) {
      // Tracking row dated exactly 100 hours before the run.
      exec("INSERT INTO portal_digest_tracking (email, digest_last_sent) VALUES ('carl@example.org', $1)",
           {run.Add(-100h)});
    }
    auto stats = emit();
    // The address is examined in every case, so it counts as a recipient even when skipped.
    EXPECT_EQ(stats.Recipients, 1);
    EXPECT_EQ(stats.Mails, c.want ? 1 : 0);
    EXPECT_EQ(mails().size(), c.want ? 1u : 0u);
    // A digest moves the tracking time to the run's time; a skip leaves it.
    if (c.want) {
      EXPECT_EQ(row("SELECT digest_last_sent FROM portal_digest_tracking WHERE email = 'carl@example.org'").Time(0),
                run);
    } else {
      // A skipped recipient gets no tokens either.
      EXPECT_EQ(count("SELECT count(*) FROM portal_digest_tokens"), 0);
    }
  }
}

// Due at exactly one interval, not one microsecond earlier; the 250 ms fraction of the last time
// checks that sub-second precision survives storage and comparison.
TEST_F(DigestTest, ExactlyOneIntervalAfterTheLastDigest) {
  configure();
  addMessage({.recipient = "dora@example.org"});
  const auto last = platform::Time::Unix(1'800'000'000, 250'000'000);
  exec("INSERT INTO portal_digest_tracking (email, digest_last_sent) VALUES ('dora@example.org', $1)", {last});

  now = last.Add(24h - 1s);
  EXPECT_EQ(emit().Mails, 0);
  now = last.Add(24h - 1us);
  EXPECT_EQ(emit().Mails, 0);
  now = last.Add(24h);
  EXPECT_EQ(emit().Mails, 1);
  // The new tracking time is the runner's clock at the run that sent.
  EXPECT_EQ(row("SELECT digest_last_sent FROM portal_digest_tracking").Time(0), last.Add(24h));
}

// Each entry gets three tokens (release, discard, view), 3 × 3 = 9 rows, but the mail links only
// release and discard: 6 action links plus the portal link make 7.
TEST_F(DigestTest, ThreeEntriesNineTokensAndNoViewLink) {
  configure();
  std::set<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.insert(addMessage({.recipient = "eve@example.org", .age = fmt::format("{} hours", i + 1)}));
  auto stats = emit();
  EXPECT_EQ(stats.Entries, 3);

  auto tokens = pool().Query(ctx, "SELECT token_hash, email, action, entry_id, used_at IS NULL FROM portal_digest_tokens ORDER BY id");
  ASSERT_TRUE(tokens);
  // Rows come in insert order; used_at IS NULL marks each token as not yet spent.
  ASSERT_EQ(tokens->Size(), 9u);
  std::map<std::string, std::pair<std::string, int64_t>> byHash;  // hash -> action, entry
  for (const auto& t : *tokens) {
    // Only a 64-character lowercase hex hash is stored; the plain token appears in the mail's
    // links alone.
    EXPECT_THAT(std::string(t.Text(0)), ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(t.Text(1), "eve@example.org");
    EXPECT_TRUE(ids.contains(t.Int64(3)));
    EXPECT_TRUE(t.Bool(4));
    byHash[std::string(t.Text(0))] = {std::string(t.Text(2)), t.Int64(3)};
  }
  for (int64_t id : ids) {
    EXPECT_EQ(count("SELECT count(*) FROM portal_digest_tokens WHERE entry_id = $1", {id}), 3);
    // Per entry: three tokens with three different actions.
    EXPECT_EQ(count("SELECT count(DISTINCT action) FROM portal_digest_tokens WHERE entry_id = $1", {id}), 3);
  }

  ASSERT_EQ(mails().size(), 1u);
  testing::ParsedMail parsed(mails()[0].Stdin);
  auto links = parsed.All("link");
  // Parsed links have HTML entities resolved, so the regex below sees plain "&".
  ASSERT_EQ(links.size(), 7u);
  EXPECT_EQ(links.back(), "https://portal.example.org/");
  std::map<std::string, int> perAction;
  std::regex form(R"re(https://portal\.example\.org/portal/digest/action\?action=(release|discard)&id=(\d+)&token=([A-Za-z0-9_-]{43}))re");
  // Every link but the last, which is the portal link checked above.
  for (size_t i = 0; i + 1 < links.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(links[i], m, form)) << links[i];
    ++perAction[m[1]];
    // The link's token is the one stored (as its hash) for that entry and action.
    auto it = byHash.find(HashToken(m[3].str()));
    ASSERT_NE(it, byHash.end());
    EXPECT_EQ(it->second.first, m[1].str());
    EXPECT_EQ(it->second.second, std::stoll(m[2]));
  }
  EXPECT_EQ(perAction["release"], 3);
  EXPECT_EQ(perAction["discard"], 3);
  // In the HTML source the query separators are escaped.
  EXPECT_THAT(bodyOf(mails()[0].Stdin), HasSubstr("?action=release&amp;id="));
}

TEST_F(DigestTest, TheMailAsARealParserSeesIt) {
  // Both switches on, a 24h interval, the default subject, and "mx.example.org" as host, which
  // becomes the sender's domain.
  configure(true, true, "24h", "", "mx.example.org");
  // Reception times are rendered in local time; this zone's non-zero offset is checked below
  // through tm_gmtoff.
  TimeZone berlin("Europe/Berlin");  // reception times are shown in local time
  // First row: a hostile subject and a quoted sender, score 15, time cut to the whole minute;
  // second row: no subject and no score, rendered as "(kein Betreff)" and 0.0.
  exec("INSERT INTO quarantine_messages (blob_id, received_at, sender, recipient, subject, rspamd_score, node_id) "
       "VALUES (repeat('a', 64), date_trunc('minute', NOW() - interval '1 day'), 'x\"y\"@evil.example', "
       "'fred@example.org', '<script>alert(1)</script> & more', 15, 'local'), "
       "(repeat('b', 64), NOW() - interval '2 days', 'a@b.c', 'fred@example.org', NULL, NULL, 'local')");
  // Read back as stored, so the expected display time below comes from the database's own value.
  auto stamp = row("SELECT received_at FROM quarantine_messages WHERE blob_id = repeat('a', 64)").Time(0);
  // The runner's clock, independent of the database NOW() used for the rows.
  now = platform::Time::Unix(1'790'000'000);
  EXPECT_EQ(emit().Mails, 1);

  auto calls = mails();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  // -t takes recipients from the headers, and -f sets the envelope sender to the same address as
  // From.
  EXPECT_THAT(call.Argv(), ElementsAre("sendmail", "-t", "-i", "-f", "noreply@mx.example.org"));
  testing::ParsedMail p(call.Stdin);
  EXPECT_FALSE(p.Has("defect")) << p.Get("defect");
  // Exact header order as written.
  EXPECT_EQ(p.Get("header_names"), "From,To,Subject,Date,MIME-Version,Content-Type,X-Mailer,Auto-Submitted");
  EXPECT_EQ(p.Get("from"), "noreply@mx.example.org");
  EXPECT_EQ(p.Get("to"), "fred@example.org");
  EXPECT_EQ(p.Get("subject"), "Quarant\xC3\xA4ne-Bericht");
  EXPECT_EQ(p.Get("date"), "2026-09-21T14:13:20+00:00");  // the runner's clock, in UTC
  EXPECT_EQ(p.Get("auto_submitted"), "auto-generated");
  EXPECT_EQ(p.Get("x_mailer"), "Tarvik Orvane");
  EXPECT_EQ(p.Get("mime_version"), "1.0");
  EXPECT_EQ(p.Get("body_utf8"), "1");
  EXPECT_EQ(p.Get("html_lang"), "de");
  EXPECT_FALSE(p.Has("html_error")) << p.Get("html_error");

  std::time_t secs = stamp.UnixSeconds();
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Expected display form "day.month. hour:minute" in the local zone.
  const std::string when = fmt::format("{:02}.{:02}. {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min);
  // A zero offset would let a UTC rendering pass the time check by accident.
  EXPECT_NE(tm.tm_gmtoff, 0);

  const std::string text = p.Get("text");
  // The parser's text view shows subject and sender exactly as inserted, so the HTML escaping
  // round-trips; scores print with one decimal.
  EXPECT_THAT(text, StartsWith("Quarant\xC3\xA4ne-Bericht 2 zur\xC3\xBC" "ckgehaltene Mail(s) f\xC3\xBCr fred@example.org "
                               "Betreff / Absender Score Empfangen Aktion "
                               "<script>alert(1)</script> & more x\"y\"@evil.example 15.0 " + when +
                               " Zustellen Verwerfen (kein Betreff) a@b.c 0.0 "));
  EXPECT_THAT(text, ::testing::EndsWith("Zustellen Verwerfen Volle \xC3\x9C" "bersicht im Portal. "
                                        "Links in dieser Mail sind 24 h g\xC3\xBCltig und nur einmal nutzbar."));
  const std::string html = bodyOf(call.Stdin);
  // In the raw HTML the same values are entity-escaped, the quote as &#34;.
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt; &amp; more"));
  EXPECT_THAT(html, HasSubstr("x&#34;y&#34;@evil.example"));
  EXPECT_THAT(html, HasSubstr("max-width:640px"));
  EXPECT_THAT(html, HasSubstr("<strong style=\"color:#EF4444;\">15.0</strong>"));
  EXPECT_THAT(html, HasSubstr("<strong style=\"color:#64748B;\">0.0</strong>"));
  EXPECT_THAT(html, HasSubstr("background:#10B981;"));
  EXPECT_THAT(html, HasSubstr("<a href=\"https://portal.example.org/\" style=\"color:#2563EB;\">Portal</a>"));
}

TEST_F(DigestTest, ScoreColours) {
  struct Case { double score; std::string text, colour; };
  // The colour follows the raw score while the text is rounded separately: 14.96 shows "15.0" yet
  // is amber, 7.99 shows "8.0" yet is grey, so red starts at 15 and amber at 8; 22.25, an exact
  // binary tie, is expected as "22.2".
  const Case cases[] = {{15, "15.0", "#EF4444"}, {22.25, "22.2", "#EF4444"}, {14.96, "15.0", "#F59E0B"},
                        {8, "8.0", "#F59E0B"},   {7.99, "8.0", "#64748B"},   {-3.5, "-3.5", "#64748B"}};
  for (const auto& c : cases) {
    std::string html = RenderBody("a@b.c", {Entry{.ID = 1, .Sender = "s", .Subject = "x", .Score = c.score}}, {}, "http://p");
    EXPECT_THAT(html, HasSubstr("<strong style=\"color:" + c.colour + ";\">" + c.text + "</strong>")) << c.score;
  }
}

TEST_F(DigestTest, SubjectAndSenderCuts) {
  // Lengths 70, 71, 50 (45 + 5) and 51 (46 + 5): each pair sits just at and just over a limit.
  const std::string s70(70, 's'), s71(71, 't'), f50 = std::string(45, 'f') + "@x.yz", f51 = std::string(46, 'g') + "@x.yz";
  std::string html = RenderBody("a@b.c",
                                {Entry{.ID = 1, .Sender = f50, .Subject = s70}, Entry{.ID = 2, .Sender = f51, .Subject = s71}},
                                {}, "http://p");
  EXPECT_THAT(html, HasSubstr(">" + s70 + "<"));
  // A subject over 70 characters keeps 67 plus the ellipsis, and no run of 68 may remain.
  EXPECT_THAT(html, HasSubstr(">" + std::string(67, 't') + "\xE2\x80\xA6<"));
  EXPECT_THAT(html, Not(HasSubstr(std::string(68, 't'))));
  EXPECT_THAT(html, HasSubstr(">" + f50 + "<"));
  // A sender over 50 keeps 47 characters, 46 letters and "@", plus the ellipsis.
  EXPECT_THAT(html, HasSubstr(">" + std::string(46, 'g') + "@\xE2\x80\xA6<"));
}

TEST_F(DigestTest, SubjectHeader) {
  struct Case { std::string configured, header; };
  // Empty or whitespace-only settings give the default subject, sent as a UTF-8 Q encoded-word;
  // ASCII settings go out verbatim, padding included; other non-ASCII ones are encoded too.
  const Case cases[] = {
      {"", "=?utf-8?q?Quarant=C3=A4ne-Bericht?="},
      {" \t ", "=?utf-8?q?Quarant=C3=A4ne-Bericht?="},
      {"Spam report", "Spam report"},
      {" Padded ", " Padded "},
      {"Gr\xC3\xBC\xC3\x9F" "e", "=?utf-8?q?Gr=C3=BC=C3=9Fe?="},
  };
  // One entry serves all cases; tracking and recordings are cleared so it is due each time.
  addMessage({.recipient = "gus@example.org"});
  for (const auto& c : cases) {
    configure(true, true, "24h", c.configured);
    exec("DELETE FROM portal_digest_tracking");
    bin.Clear();
    ASSERT_EQ(emit().Mails, 1);
    EXPECT_EQ(headerOf(mails().at(0).Stdin, "Subject"), c.header) << c.configured;
  }
}

TEST_F(DigestTest, SenderAddressDefaults) {
  addMessage({.recipient = "hal@example.org"});
  struct Case { std::string hostname, from, want; };
  // Default From is "noreply@" plus the hostname, or "noreply@localhost" when that is empty; an
  // explicit From wins.
  for (const auto& c : {Case{"mx.example.org", "", "noreply@mx.example.org"}, Case{"", "", "noreply@localhost"},
                        Case{"mx.example.org", "digest@example.org", "digest@example.org"}}) {
    configure(true, true, "24h", "", c.hostname);
    exec("DELETE FROM portal_digest_tracking");
    bin.Clear();
    auto r = runner();
    r.From = c.from;
    ASSERT_EQ(emit(r).Mails, 1);
    EXPECT_EQ(headerOf(mails().at(0).Stdin, "From"), c.want);
    // The envelope sender, the last sendmail argument after -f, matches the From header.
    EXPECT_EQ(mails().at(0).Args.back(), c.want);
  }
}

TEST_F(DigestTest, TrailingSlashesOfThePortalBase) {
  configure();
  int64_t id = addMessage({.recipient = "ida@example.org"});
  // One, one and three trailing slashes must all produce the same links.
  for (std::string base : {"http://portal.test:8080", "http://portal.test:8080/", "http://portal.test:8080///"}) {
    exec("DELETE FROM portal_digest_tracking");
    bin.Clear();
    ASSERT_EQ(emit(runner(base)).Mails, 1);
    testing::ParsedMail p(mails().at(0).Stdin);
    auto links = p.All("link");
    // One entry gives a release link, a discard link and the portal link.
    ASSERT_EQ(links.size(), 3u) << base;
    EXPECT_THAT(links[0], StartsWith(fmt::format("http://portal.test:8080/portal/digest/action?action=release&id={}&token=", id)));
    EXPECT_THAT(links[1], StartsWith(fmt::format("http://portal.test:8080/portal/digest/action?action=discard&id={}&token=", id)));
    EXPECT_EQ(links[2], "http://portal.test:8080/");
  }
  EXPECT_EQ(ActionLink("http://p//", "view", 7, "abc-_"), "http://p/portal/digest/action?action=view&id=7&token=abc-_");
  // Query values are form-encoded: space as "+", "&" as %26, "/" as %2F; "-" and "_" stay as they
  // are.
  EXPECT_EQ(ActionLink("http://p", "a b&c", 1, "x/y"), "http://p/portal/digest/action?action=a+b%26c&id=1&token=x%2Fy");
}

TEST_F(DigestTest, SendmailExiting75IsAFailedRecipient) {
  configure();
  addMessage({.recipient = "jan@example.org"});
  addMessage({.recipient = "kim@example.org"});
  const auto earlier = platform::Time::Unix(1'700'000'000);
  exec("INSERT INTO portal_digest_tracking (email, digest_last_sent) VALUES ('jan@example.org', $1)", {earlier});
  // jan's mail fails, kim's goes through.
  bin.Add("sendmail", {.Stderr = "queue file write error\n",
                       .Script = R"sh(case "$(/bin/cat "$rec/stdin")" in *"To: jan@"*) exit 75;; esac)sh"});

  // jan's sendmail exits 75; kim's succeeds.
  auto stats = emit();
  // Both are looked at, one mail counts, and Entries counts only the delivered mail's single
  // entry.
  EXPECT_EQ(stats.Recipients, 2);
  EXPECT_EQ(stats.Mails, 1);
  EXPECT_EQ(stats.Entries, 1);
  // Both sendmail calls are recorded, the failed one included.
  EXPECT_EQ(mails().size(), 2u);
  // A failed send keeps the previous tracking time; kim, untracked before, gets a row.
  EXPECT_EQ(row("SELECT digest_last_sent FROM portal_digest_tracking WHERE email = 'jan@example.org'").Time(0), earlier);
  EXPECT_EQ(count("SELECT count(*) FROM portal_digest_tracking WHERE email = 'kim@example.org'"), 1);
  // The failed mail's tokens were stored before sending and stay unspent.
  EXPECT_EQ(count("SELECT count(*) FROM portal_digest_tokens WHERE email = 'jan@example.org' AND used_at IS NULL"), 3);

  auto lines = logLines();
  // The warning names the recipient and an error with sendmail's exit status and its stderr text.
  auto warn = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("digest: send failed") != std::string::npos; });
  ASSERT_NE(warn, lines.end());
  EXPECT_THAT(*warn, AllOf(HasSubstr(R"("level":"WARN","msg":"digest: send failed","recipient":"jan@example.org",)"),
                           HasSubstr(R"x("error":"sendmail: exit status 75 (queue file write error)")x")));
}

TEST_F(DigestTest, AFailingTokenInsertStopsThatDigest) {
  configure();
  addMessage({.recipient = "nora@example.org", .age = "1 hour"});
  addMessage({.recipient = "nora@example.org", .age = "2 hours"});
  // The third token of the first entry (its view token) is refused.
  exec("ALTER TABLE portal_digest_tokens ADD CONSTRAINT no_view CHECK (action <> 'view')");
  auto stats = emit();
  // The recipient counts, but no mail is sent and no tracking row written.
  EXPECT_EQ(stats.Recipients, 1);
  EXPECT_EQ(stats.Mails, 0);
  EXPECT_TRUE(mails().empty());
  // The inserts before the failing one stay, each committed on its own.
  EXPECT_EQ(count("SELECT count(*) FROM portal_digest_tokens"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM portal_digest_tracking"), 0);
  auto lines = logLines();
  // The single log line is the send-failure warning, naming the constraint.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], AllOf(HasSubstr(R"("msg":"digest: send failed","recipient":"nora@example.org")"),
                              HasSubstr("no_view")));
}

TEST_F(DigestTest, RunFailuresEndTheRun) {
  configure();
  addMessage({.recipient = "leo@example.org"});
  addMessage({.recipient = "max@example.org"});

  // The end of the context is noticed before each recipient.
  auto cancelled = Context::WithCancel(ctx);
  // Cancelled before the run starts.
  cancelled.Cancel();
  auto r = runner().Emit(cancelled);
  ASSERT_TRUE(r.Err);
  // Reading the configuration under an ended context fails first.
  EXPECT_THAT(r.Err->Text(), StartsWith("load mail_config: "));

  // A sendmail that outlives the deadline is killed, the recipient counts as
  // failed and the run ends with the context's error before the next one.
  bin.Add("sendmail", {.Script = "sleep 30"});
  // The sendmail stub sleeps 30 s; the 1.5 s deadline ends it during the first recipient.
  auto shortCtx = Context::WithTimeout(ctx, 1500ms);
  r = runner().Emit(shortCtx);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(kDeadlineExceeded)) << r.Err->Text();
  // Recipients counts both listed addresses although only one was reached; the recording shows one
  // call.
  EXPECT_EQ(r.Stats.Recipients, 2);
  EXPECT_EQ(r.Stats.Mails, 0);
  EXPECT_EQ(mails().size(), 1u);

  // Dropping the entries table first lets the configuration load succeed and the recipient query
  // fail, with nothing counted.
  exec("DROP TABLE quarantine_messages");
  r = runner().Emit(ctx);
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->Text(), StartsWith("list recipients: ERROR: relation \"quarantine_messages\" does not exist"));
  EXPECT_EQ(r.Stats.Recipients, 0);

  // With the configuration table gone as well, the load fails before recipients are listed.
  exec("DROP TABLE mail_config");
  r = runner().Emit(ctx);
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->Text(), StartsWith("load mail_config: ERROR: relation \"mail_config\" does not exist"));
}

// Units h, m, s, ms, us, two micro spellings and ns; decimals and a sign are allowed and repeated
// parts are summed; a bare number is accepted only as 0; outer whitespace is trimmed but inner
// spaces fail; "d" is not a unit.
TEST(ParseIntervalTest, Table) {
  using ns = std::chrono::nanoseconds;
  struct Case { std::string in; std::optional<ns> want; };
  // Overflow bound: 2562047h is about 9.2233692e18 ns, inside int64's 9.2233720e18, while 2562048h
  // is about 9.2233728e18 and is rejected.
  const Case cases[] = {
      {"24h", 24h}, {" 168h\t", 168h}, {"1h30m", 90min}, {"1.5h", 90min}, {"-2h", -2h}, {"+3m", 3min},
      {"0", ns(0)}, {"-0", ns(0)}, {"90s", 90s}, {"250ms", 250ms}, {"7us", 7us}, {"7\xC2\xB5s", 7us},
      {"7\xCE\xBCs", 7us}, {"3ns", ns(3)}, {".5h", 30min}, {"1.h", 1h}, {"1h1h", 2h},
      {"", std::nullopt}, {"  ", std::nullopt}, {"24", std::nullopt}, {"h", std::nullopt}, {".h", std::nullopt},
      {"1d", std::nullopt}, {"24 h", std::nullopt}, {"weekly", std::nullopt}, {"--1h", std::nullopt},
      {"9999999999999999999h", std::nullopt}, {"2562048h", std::nullopt}, {"2562047h", 2562047h},
  };
  // nullopt marks an input that cannot be read as an interval.
  for (const auto& c : cases) EXPECT_EQ(ParseInterval(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvane::digest
