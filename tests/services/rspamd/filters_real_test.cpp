// Sender maps, multimap.conf and the sender and content filter Lua files
// against the real Rspamd 3.4 of this machine: rspamadm configtest accepts
// them, and a stock Rspamd with our packaged rspamd.local.lua loads them and
// fires the rules on scanned mail, scoped sender rules only for their own
// user's or domain's mail.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/services/rspamd/contentfilters.hpp"
#include "internal/services/rspamd/senderfilters.hpp"
#include "tests/services/rspamd/filterfakes.hpp"
#include "tests/support/rspamd.hpp"
#include "tests/support/paths.hpp"

namespace orvane::rspamd {
namespace {

using testing::Content;
using testing::RealRspamd;
using testing::Sender;

// Reads the packaged include from the source tree byte for byte, so Rspamd runs with that same
// file.
std::string packagedInclude() {
  std::ifstream in(orvane::testing::SourceDir() + "/packaging/rspamd/rspamd.local.lua", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The body is used as given: without a final line break it ends the
// message (as a body "exact" rule needs: it compares the whole text part).
std::string message(const std::string& subject, const std::string& body, const std::string& extraHeaders = "") {
  // Headers end in CRLF; the Message-ID comes from a hash of subject and body, so distinct
  // messages get distinct IDs, and extra headers go before Content-Type.
  return "From: Sender <sender@example.org>\r\n"
         "To: Rcpt <rcpt@example.net>\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Tue, 15 Dec 2026 05:44:36 +0000\r\n"
         "Message-ID: <" + std::to_string(std::hash<std::string>{}(subject + body)) + "@example.org>\r\n"
         "MIME-Version: 1.0\r\n" +
         extraHeaders +
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n" +
         body;
}

// A rule set that exercises every generated form.
void richRules(testing::MemoryFilterRepo& repo, testing::MemoryDomainRepo& domains) {
  // Domain 7 is the only known domain, so rules naming domain 99 have no domain to act for.
  domains.Add(7, "example.net");
  // Entry 2 is inactive and must never fire, as the inactive-entry scan checks.
  repo.Senders = {
      Sender(1, "blacklist", "sender", "spammer@bad.example", "reject"),
      Sender(2, "blacklist", "sender", "retired@bad.example", "reject", false),  // inactive
      Sender(3, "whitelist", "sender", "boss@partner.example", "accept"),
      Sender(4, "whitelist", "sender_domain", "friends.example", "accept"),
      Sender(5, "blacklist", "sender_domain", "spam.example", "reject"),
      Sender(6, "blacklist", "ip", "198.51.100.0/24", "reject"),
      Sender(7, "whitelist", "ip", "203.0.113.5", "accept"),
      Sender(8, "blacklist", "ip", "2001:db8:bad::/48", "reject"),
  };
  // Scoped entries: Lua rules that must act only on their owner's mail.
  auto scoped = [&repo](int64_t id, std::string list, std::string match, std::string value, std::string user,
                        std::optional<int64_t> domain = std::nullopt) {
    // Whitelist entries accept and blacklist entries reject, so the action follows from the list.
    const std::string action = list == "whitelist" ? "accept" : "reject";
    auto f = Sender(id, std::move(list), std::move(match), std::move(value), action);
    f.UserEmail = std::move(user);
    f.DomainID = domain;
    repo.Senders.push_back(f);
  };
  // Entries 9 and 28 belong to one user, 25 to another, and 26 and 29 to domain 7.
  scoped(9, "blacklist", "sender", "pest@annoying.example", "carol@example.net");
  scoped(25, "whitelist", "sender", "friendly@promo.example", "dave@example.com");
  scoped(26, "blacklist", "sender_domain", "annoy.example", "", 7);
  scoped(27, "blacklist", "sender", "friendly@promo.example", "", 99);  // no such domain: never fires
  scoped(28, "whitelist", "ip", "192.0.2.77", "carol@example.net");
  scoped(29, "blacklist", "ip", "2001:db8:cafe::/48", "", 7);

  auto& c = repo.Contents;
  c.push_back(Content(10, "body_keyword", "contains", "Cheap Pills", "reject"));
  c.push_back(Content(11, "body_keyword", "regex", "lottery\\s+winner", "quarantine"));
  // An exact body rule compares the whole text part ignoring case, so "PING" fires it but "ping"
  // followed by a line break does not.
  c.push_back(Content(12, "body_keyword", "exact", "ping", "add_header"));
  // Subject exact matching ignores case: "Quarterly figures" fires it, "Quarterly figures Q3" does
  // not.
  c.push_back(Content(13, "subject_keyword", "exact", "quarterly FIGURES", "quarantine"));
  // The quotes and backslash must survive into a Lua string; a subject holding them in upper case
  // still fires the rule.
  c.push_back(Content(14, "subject_keyword", "contains", "say \"hi\" \\o/", "reject"));
  // Regex rules keep case: "URGENT: send the wire" fires this, the lower-case subject does not.
  c.push_back(Content(15, "subject_keyword", "regex", "^URGENT.*wire$", "reject"));
  // Header rules name their header; contains and exact ignore case, so "SuperBulkMailer" and "yes"
  // match, but "yes please" misses the exact rule.
  auto h1 = Content(16, "header_match", "contains", "bulkmailer", "add_header");
  h1.HeaderName = "X-Mailer";
  c.push_back(h1);
  auto h2 = Content(17, "header_match", "exact", "YES", "discard");
  h2.HeaderName = "X-Spam-Flag";
  c.push_back(h2);
  auto h3 = Content(18, "header_match", "regex", "^campaign-[0-9]+$", "quarantine");
  h3.HeaderName = "X-Campaign";
  c.push_back(h3);
  // The sixth argument sets the scope; a user rule also needs UserEmail and a domain rule a
  // DomainID.
  auto user1 = Content(19, "body_keyword", "contains", "unsubscribe", "reject", "user");
  user1.UserEmail = "carol@example.net";
  c.push_back(user1);
  // Its accept action gives a score of -20 when every recipient is in domain 7.
  auto dom = Content(20, "subject_keyword", "contains", "newsletter", "accept", "domain");
  dom.DomainID = 7;
  c.push_back(dom);
  // Same pattern as rule 20 but for unknown domain 99, so it stays silent wherever 20 fires.
  auto gone = Content(21, "subject_keyword", "contains", "newsletter", "reject", "domain");
  gone.DomainID = 99;  // no such domain
  c.push_back(gone);
  // Inactive: "Quarterly figures" must not fire it although it contains the word.
  auto off = Content(22, "subject_keyword", "contains", "quarterly", "reject");
  off.Active = false;
  c.push_back(off);
  c.push_back(Content(23, "attachment_name", "regex", "\\.exe$", "reject"));
  // A pattern with a line feed stays one valid Lua string literal.
  c.push_back(Content(24, "body_keyword", "contains", "two\nlines \"quoted\" back\\slash", "reject"));
}

class RealFiltersTest : public ::testing::Test {
 protected:
  // Skips with the reason when no real Rspamd is available; otherwise the generator writes its
  // config, maps and Lua files into this instance's folders and points at its Redis.
  void SetUp() override {
    if (auto why = RealRspamd::Missing()) GTEST_SKIP() << *why;
    rs_ = std::make_unique<RealRspamd>();
    ASSERT_FALSE(rs_->RedisAddr().empty()) << rs_->LastError();
    gen_.Dir = rs_->LocalDir();
    gen_.KeydbServer = rs_->RedisAddr();
    gen_.MapDir = rs_->Scratch("maps");
    gen_.LuaDir = rs_->LocalConfDir() + "/lua.local.d";
    // The test starts Rspamd itself after writing, so the generator triggers no reload.
    gen_.ReloadOnWrite = false;
    // The shared repository lets domains added after SetUp, as richRules does, reach the
    // generator.
    gen_.Domains = domains_;
    // Without this include stock Rspamd ignores the Lua files, as the last test shows.
    rs_->WriteFile("rspamd.local.lua", packagedInclude());
  }

  // Uses ASSERTs, which return only from this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void apply() {
    // Base files come first, then both filter kinds; either result's Err stops the test with its
    // text.
    ASSERT_TRUE(gen_.Generate(ctx_)) << "base files";
    auto s = gen_.ApplySenderFilters(ctx_, repo_);
    ASSERT_FALSE(s.Err) << s.Err->Text();
    auto c = gen_.ApplyContentFilters(ctx_, repo_);
    ASSERT_FALSE(c.Err) << c.Err->Text();
    // Both output folders are handed to AllowRspamd once the files exist; tests that add a file
    // there call it again.
    rs_->AllowRspamd(gen_.MapDir);
    rs_->AllowRspamd(gen_.luaDir());
  }

  std::unique_ptr<RealRspamd> rs_;
  testing::MemoryFilterRepo repo_;
  std::shared_ptr<testing::MemoryDomainRepo> domains_ = std::make_shared<testing::MemoryDomainRepo>();
  Generator gen_;
  Context ctx_ = Context::Background();
};

// The first apply writes files for an empty rule set, the second rewrites them for the rich set,
// and configtest must pass both.
TEST_F(RealFiltersTest, ConfigtestAcceptsEmptyAndRichRuleSets) {
  ASSERT_NO_FATAL_FAILURE(apply());
  auto empty = rs_->ConfigTest();
  EXPECT_TRUE(empty.OK) << empty.Output;

  richRules(repo_, *domains_);
  ASSERT_NO_FATAL_FAILURE(apply());
  auto rich = rs_->ConfigTest();
  EXPECT_TRUE(rich.OK) << rich.Output;
}

TEST_F(RealFiltersTest, StockRspamdWithTheIncludeFiresTheRules) {
  richRules(repo_, *domains_);
  ASSERT_NO_FATAL_FAILURE(apply());
  // A broken file sorted before ours is logged and skipped.
  rs_->WriteFile("lua.local.d/00_broken.lua", "this is not lua (\n");
  // The broken file is written after apply, so the folder is handed over again.
  rs_->AllowRspamd(gen_.luaDir());
  ASSERT_TRUE(rs_->Start()) << rs_->LastError();

  struct Case {
    const char* name;
    testing::RspamdScanRequest req;
    std::vector<std::string> fire;
    std::vector<std::string> silent;
  };
  // Defaults: a plain sender, one recipient outside every scope and an IP on no list.
  auto req = [](std::string msg, std::string from = "sender@example.org",
                std::vector<std::string> rcpts = {"rcpt@example.com"}, std::string ip = "192.0.2.10") {
    testing::RspamdScanRequest r;
    r.Message = std::move(msg);
    r.From = std::move(from);
    r.Rcpts = std::move(rcpts);
    r.IP = std::move(ip);
    return r;
  };
  // Several rules share one message where they do not interfere: every scan
  // waits for Rspamd's DNS look-ups to time out.
  const std::string hdrs = "X-Mailer: SuperBulkMailer 2.0\r\nX-Spam-Flag: yes\r\nX-Campaign: campaign-2026\r\n";
  // Each case lists symbols that must fire and symbols that must stay silent; a scoped rule fires
  // only when every recipient is its owner or in its domain, compared ignoring case, so a single
  // recipient outside the scope, first or later, silences it.
  const std::vector<Case> cases = {
      {"clean mail", req(message("Hello", "Nothing to see here.")), {},
       {"ORVANE_CONTENT_10", "ORVANE_CONTENT_11", "ORVANE_CONTENT_12", "ORVANE_CONTENT_13", "ORVANE_CONTENT_14",
        "ORVANE_CONTENT_15", "ORVANE_CONTENT_16", "ORVANE_CONTENT_17", "ORVANE_CONTENT_18", "ORVANE_CONTENT_19",
        "ORVANE_CONTENT_20", "ORVANE_CONTENT_21", "ORVANE_CONTENT_24", "SENDER_BLACKLIST", "IP_BLACKLIST",
        "SENDER_WHITELIST", "SENDER_DOMAIN_WHITELIST", "SENDER_DOMAIN_BLACKLIST", "IP_WHITELIST"}},
      {"body contains, subject exact, header contains/exact/regex, all ignoring case where they should",
       req(message("Quarterly figures", "Buy cheap PILLS today", hdrs)),
       {"ORVANE_CONTENT_10", "ORVANE_CONTENT_13", "ORVANE_CONTENT_16", "ORVANE_CONTENT_17", "ORVANE_CONTENT_18"},
       {"ORVANE_CONTENT_11", "ORVANE_CONTENT_12", "ORVANE_CONTENT_14", "ORVANE_CONTENT_15", "ORVANE_CONTENT_22"}},
      {"body regex, subject regex (case-sensitive)",
       req(message("URGENT: send the wire", "You are our lottery   winner!")),
       {"ORVANE_CONTENT_11", "ORVANE_CONTENT_15"}, {"ORVANE_CONTENT_10", "ORVANE_CONTENT_13"}},
      {"body exact, subject contains with quotes and backslash", req(message("They say \"HI\" \\o/ loudly", "PING")),
       {"ORVANE_CONTENT_12", "ORVANE_CONTENT_14"}, {}},
      {"misses: regex case, header exact, pattern with a line feed matches",
       req(message("urgent: send the wire", "two\nlines \"quoted\" back\\slash\r\n", "X-Spam-Flag: yes please\r\n")),
       {"ORVANE_CONTENT_24"}, {"ORVANE_CONTENT_15", "ORVANE_CONTENT_17", "ORVANE_CONTENT_12"}},
      {"exact needs the whole text", req(message("Quarterly figures Q3", "ping\r\n")), {},
       {"ORVANE_CONTENT_12", "ORVANE_CONTENT_13"}},
      // Scoped content rules act only when every recipient is in scope.
      {"user rule, only its owner (any case)",
       req(message("Hello", "click to unsubscribe"), "sender@example.org", {"Carol@Example.NET"}),
       {"ORVANE_CONTENT_19"}, {"ORVANE_CONTENT_20", "ORVANE_CONTENT_21"}},
      {"user rule, its owner and a colleague",
       req(message("Hello", "click to unsubscribe"), "sender@example.org",
           {"carol@example.net", "colleague@example.net"}),
       {}, {"ORVANE_CONTENT_19"}},
      {"domain rule, every recipient in the domain",
       req(message("Our newsletter", "x"), "sender@example.org", {"carol@example.net", "someone@EXAMPLE.net"}),
       {"ORVANE_CONTENT_20"}, {"ORVANE_CONTENT_19", "ORVANE_CONTENT_21"}},
      {"user and domain rule, the first recipient in scope, another one not",
       req(message("Our newsletter", "click to unsubscribe"), "sender@example.org",
           {"Carol@Example.NET", "dave@example.com"}),
       {}, {"ORVANE_CONTENT_19", "ORVANE_CONTENT_20", "ORVANE_CONTENT_21"}},
      {"user and domain rule, only a later recipient matches",
       req(message("Our newsletter", "click to unsubscribe"), "sender@example.org",
           {"dave@example.com", "carol@example.net"}),
       {}, {"ORVANE_CONTENT_19", "ORVANE_CONTENT_20", "ORVANE_CONTENT_21"}},
      {"domain rule for another address of the domain",
       req(message("Our newsletter", "click to unsubscribe"), "sender@example.org", {"someone@EXAMPLE.net"}),
       {"ORVANE_CONTENT_20"}, {"ORVANE_CONTENT_19", "ORVANE_CONTENT_21"}},
      // A sender list with an action ends the scan early, so it gets mail of its own.
      {"sender blacklist", req(message("Hello", "x"), "spammer@bad.example"), {"SENDER_BLACKLIST"},
       {"SENDER_WHITELIST"}},
      {"sender whitelist", req(message("Hello", "x"), "boss@partner.example"), {"SENDER_WHITELIST"},
       {"SENDER_BLACKLIST"}},
      {"IPv4 network blacklist", req(message("Hello", "x"), "sender@example.org", {"r@example.com"}, "198.51.100.77"),
       {"IP_BLACKLIST"}, {"IP_WHITELIST"}},
      {"IPv6 network blacklist",
       req(message("Hello", "x"), "sender@example.org", {"r@example.com"}, "2001:db8:bad::25"), {"IP_BLACKLIST"},
       {"IP_WHITELIST"}},
      {"inactive sender entry, IP whitelist",
       req(message("Hello", "x"), "retired@bad.example", {"r@example.com"}, "203.0.113.5"), {"IP_WHITELIST"},
       {"SENDER_BLACKLIST", "IP_BLACKLIST"}},
      {"sender domain whitelist", req(message("Hello", "x"), "anyone@friends.example"), {"SENDER_DOMAIN_WHITELIST"},
       {"SENDER_DOMAIN_BLACKLIST"}},
      {"sender domain blacklist", req(message("Hello", "x"), "anyone@spam.example"), {"SENDER_DOMAIN_BLACKLIST"},
       {"SENDER_DOMAIN_WHITELIST"}},
      // Scoped sender entries act only when every recipient is the owner's.
      {"user blacklist, its user", req(message("Hello", "x"), "Pest@Annoying.example", {"Carol@Example.NET"}),
       {"ORVANE_SENDER_9"}, {"SENDER_BLACKLIST", "ORVANE_SENDER_28"}},
      {"user blacklist, another user",
       req(message("Hello", "x"), "pest@annoying.example", {"dave@example.com"}, "192.0.2.77"), {},
       {"ORVANE_SENDER_9", "SENDER_BLACKLIST", "ORVANE_SENDER_28"}},
      {"user blacklist, its user and another one",
       req(message("Hello", "x"), "pest@annoying.example", {"carol@example.net", "dave@example.com"}), {},
       {"ORVANE_SENDER_9", "SENDER_BLACKLIST"}},
      {"user whitelist, its user", req(message("Hello", "Buy cheap pills"), "friendly@promo.example",
                                       {"dave@example.com"}),
       {"ORVANE_SENDER_25"}, {"SENDER_WHITELIST", "ORVANE_SENDER_27"}},
      {"user whitelist, another user", req(message("Hello", "Buy cheap pills"), "friendly@promo.example",
                                           {"erin@example.com"}),
       {"ORVANE_CONTENT_10"}, {"ORVANE_SENDER_25", "SENDER_WHITELIST", "ORVANE_SENDER_27"}},
      {"user IP whitelist, its user",
       req(message("Hello", "x"), "sender@example.org", {"carol@example.net"}, "192.0.2.77"), {"ORVANE_SENDER_28"},
       {"IP_WHITELIST"}},
      {"domain sender-domain and IP blacklists, its domain",
       req(message("Hello", "x"), "someone@annoy.example", {"a@EXAMPLE.net", "b@example.net"}, "2001:db8:cafe::9"),
       {"ORVANE_SENDER_26", "ORVANE_SENDER_29"}, {"SENDER_DOMAIN_BLACKLIST", "IP_BLACKLIST"}},
      {"domain sender-domain and IP blacklists, another domain",
       req(message("Hello", "x"), "someone@annoy.example", {"a@example.com"}, "2001:db8:cafe::9"), {},
       {"ORVANE_SENDER_26", "ORVANE_SENDER_29", "SENDER_DOMAIN_BLACKLIST", "IP_BLACKLIST"}},
  };
  // Results are kept by case name for the action and score checks after the loop.
  std::map<std::string, testing::RspamdScanResult> results;
  for (const auto& c : cases) {
    auto r = rs_->Scan(c.req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // The raw answer is printed to show what fired instead.
    for (const auto& s : c.fire) EXPECT_TRUE(r->Has(s)) << c.name << ": " << s << " missing in " << r->Raw;
    for (const auto& s : c.silent) EXPECT_FALSE(r->Has(s)) << c.name << ": " << s << " fired in " << r->Raw;
    results[c.name] = *r;
  }

  // On any failure each log line about our rules or the include is reported as its own failure, to
  // show load or runtime errors.
  if (HasFailure()) {
    std::istringstream log(rs_->Log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("ORVANE") != std::string::npos || line.find("rspamd.local.lua") != std::string::npos ||
          line.find("orvane_") != std::string::npos)
        ADD_FAILURE() << line;
    }
  }

  // Scores follow the actions and the multimap rules; the sender blacklist
  // forces a reject.
  const auto& bl = results.at("sender blacklist");
  EXPECT_EQ(bl.Action, "reject") << bl.Raw;
  const auto& wl = results.at("sender whitelist");
  EXPECT_EQ(wl.Action, "no action") << wl.Raw;  // "accept" is Rspamd's other name for it
  // Multimap list hits score 6 for a blacklist and -6 for a whitelist.
  EXPECT_DOUBLE_EQ(results.at("IPv4 network blacklist").Symbols.at("IP_BLACKLIST"), 6.0);
  EXPECT_DOUBLE_EQ(results.at("inactive sender entry, IP whitelist").Symbols.at("IP_WHITELIST"), -6.0);
  // This message fires four content rules with different actions at once, so each action's score
  // is read from one result.
  const auto& many = results.at("body contains, subject exact, header contains/exact/regex, all ignoring case where they should");
  EXPECT_DOUBLE_EQ(many.Symbols.at("ORVANE_CONTENT_10"), 20.0);   // reject
  EXPECT_DOUBLE_EQ(many.Symbols.at("ORVANE_CONTENT_13"), 10.0);   // quarantine
  EXPECT_DOUBLE_EQ(many.Symbols.at("ORVANE_CONTENT_16"), 1.0);    // add_header
  EXPECT_DOUBLE_EQ(many.Symbols.at("ORVANE_CONTENT_17"), 100.0);  // discard
  EXPECT_DOUBLE_EQ(results.at("domain rule for another address of the domain").Symbols.at("ORVANE_CONTENT_20"),
                   -20.0);  // accept

  // The owner's reject rule decides only mail for the owner alone.
  EXPECT_EQ(results.at("user rule, only its owner (any case)").Action, "reject")
      << results.at("user rule, only its owner (any case)").Raw;
  // With a colleague among the recipients rule 19 stays silent, so its reject must not decide the
  // mail.
  EXPECT_NE(results.at("user rule, its owner and a colleague").Action, "reject")
      << results.at("user rule, its owner and a colleague").Raw;

  // A scoped sender entry forces its action like the multimap rule of its
  // map would, and only for its owner's mail.
  EXPECT_EQ(results.at("user blacklist, its user").Action, "reject") << results.at("user blacklist, its user").Raw;
  // (Other modules may still score these a little, up to greylisting.)
  for (const char* name : {"user blacklist, another user", "user blacklist, its user and another one"}) {
    // Entry 9 must not reject when any recipient is not its owner, whether the owner is absent or
    // joined by another.
    EXPECT_NE(results.at(name).Action, "reject") << name << ": " << results.at(name).Raw;
  }
  // The owner's whitelist entry outweighs the cheap-pills reject rule in the same mail.
  EXPECT_EQ(results.at("user whitelist, its user").Action, "no action") << results.at("user whitelist, its user").Raw;
  // For another user entry 25 stays silent and content rule 10 fires, so the mail is rejected.
  EXPECT_EQ(results.at("user whitelist, another user").Action, "reject")
      << results.at("user whitelist, another user").Raw;
  // A scoped whitelist entry scores like the IP whitelist map, -6.
  EXPECT_DOUBLE_EQ(results.at("user IP whitelist, its user").Symbols.at("ORVANE_SENDER_28"), -6.0);
  const auto& dom = results.at("domain sender-domain and IP blacklists, its domain");
  // Scoped blacklist entries score 6, like a multimap blacklist hit.
  EXPECT_DOUBLE_EQ(dom.Symbols.at("ORVANE_SENDER_26"), 6.0) << dom.Raw;
  EXPECT_DOUBLE_EQ(dom.Symbols.at("ORVANE_SENDER_29"), 6.0) << dom.Raw;

  // The broken file must appear in the log, proving load errors are logged at all.
  EXPECT_NE(rs_->Log().find("00_broken.lua"), std::string::npos) << "the broken file was not reported";
}

// Values with quotes, backslashes, "]]", line breaks and other control bytes
// (as rows written around the API could hold them) stay inside their Lua
// strings: rspamadm configtest accepts the files, Rspamd loads them without
// an error and a rule with such a pattern matches it literally.
TEST_F(RealFiltersTest, HostileValuesStayInsideTheirStrings) {
  domains_->Add(7, "example.net");
  // Quotes, long-bracket closers, line breaks, a NUL (hence the explicit length of 5) and other
  // control bytes; each value goes into four rules.
  const std::vector<std::string> hostile = {
      "say \"hi\" \\o/",  "a ]] b ]==] c",   "x\"); os.exit(1) --", "two\nlines",
      "cr\rhere",         std::string("nul\0x", 5),          "esc\x1b" "9",         "del\x7f",
      "end ]] --[[",      "\\\"\\\\\"",
  };
  // IDs start at 100 and each value uses four, so none clashes with rule 1 below.
  int64_t id = 100;
  for (const auto& p : hostile) {
    repo_.Contents.push_back(Content(id++, "body_keyword", "contains", p, "reject"));
    auto h = Content(id++, "header_match", "regex", p, "reject");
    // The value also lands in a header name and, below, inside a user email after a quote, so
    // every generated string form carries it.
    h.HeaderName = "X-" + p;
    repo_.Contents.push_back(h);
    auto u = Content(id++, "subject_keyword", "exact", p, "reject", "user");
    u.UserEmail = "me\"" + p + "@example.net";
    repo_.Contents.push_back(u);
    // Sender values and their owners' emails carry it too, so the sender file is exercised as
    // well.
    auto sf = Sender(id++, "blacklist", "sender", p + "@x.example", "reject");
    sf.UserEmail = "me\"" + p + "@example.net";
    repo_.Senders.push_back(sf);
  }
  // The one that is scanned for.
  repo_.Contents.push_back(Content(1, "subject_keyword", "contains", "say \"hi\" ]] \\o/", "quarantine"));
  ASSERT_NO_FATAL_FAILURE(apply());

  rs_->WriteFile("lua.local.d/00_broken.lua", "this is not lua (\n");  // proves errors are reported
  rs_->AllowRspamd(gen_.luaDir());
  // Configtest must still pass with the broken Lua file present.
  auto ct = rs_->ConfigTest();
  EXPECT_TRUE(ct.OK) << ct.Output;

  ASSERT_TRUE(rs_->Start()) << rs_->LastError();
  // The subject differs in case from the pattern, so the contains rule shows the quotes, "]]" and
  // backslash matched literally and case-insensitively.
  auto r = rs_->Scan({.Message = message("They say \"HI\" ]] \\o/", "Nothing to see here."),
                      .From = "sender@example.org", .Rcpts = {"rcpt@example.com"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Has("ORVANE_CONTENT_1")) << r->Raw;
  const std::string log = rs_->Log();
  EXPECT_NE(log.find("00_broken.lua"), std::string::npos) << "load errors are not in the log";
  // Neither generated file may show a load or run error in the log.
  for (const char* file : {"orvane_content_filters.lua", "orvane_sender_filters.lua"}) {
    EXPECT_EQ(log.find(std::string("cannot load ") + rs_->LocalConfDir() + "/lua.local.d/" + file), std::string::npos)
        << log;
    EXPECT_EQ(log.find(std::string("error running ") + rs_->LocalConfDir() + "/lua.local.d/" + file),
              std::string::npos)
        << log;
  }
}

TEST_F(RealFiltersTest, WithoutTheIncludeStockRspamdIgnoresTheLuaFile) {
  // The include is what makes the rules load: without it no symbol exists.
  richRules(repo_, *domains_);
  ASSERT_NO_FATAL_FAILURE(apply());
  // Overwrites the include written in SetUp with a Lua comment only.
  rs_->WriteFile("rspamd.local.lua", "-- empty\n");
  ASSERT_TRUE(rs_->Start()) << rs_->LastError();
  auto r = rs_->Scan({.Message = message("Offer", "cheap pills")});
  ASSERT_TRUE(r) << r.error().Text();
  // "cheap pills" would fire content rule 10 if its file were loaded.
  EXPECT_FALSE(r->Has("ORVANE_CONTENT_10")) << r->Raw;
}

}  // namespace
}  // namespace orvane::rspamd
