// Rendering of the sender maps, multimap.conf and the content-filter Lua
// file, checked against golden files (time stamps masked) and piece by piece.
// ORVANE_UPDATE_GOLDEN=1 rewrites the golden files from the current output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/timefmt/time.hpp"
#include "internal/services/rspamd/contentfilters.hpp"
#include "internal/services/rspamd/senderfilters.hpp"
#include "tests/services/rspamd/filterfakes.hpp"
#include "tests/support/paths.hpp"

namespace orvane::rspamd {
namespace {

using mailfilters::ContentFilter;
using mailfilters::SenderFilter;
using testing::Content;
using testing::MaskStamp;
using testing::Sender;

const std::string kGoldenDir = orvane::testing::SourceDir() + "/tests/services/rspamd/golden/filters/";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void expectGolden(const std::string& name, const std::string& got) {
  const std::string path = kGoldenDir + name;
  const std::string masked = MaskStamp(got);
  if (const char* u = std::getenv("ORVANE_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << masked;
  }
  EXPECT_EQ(masked, readFile(path)) << "golden file " << path;
}

// -- Sender maps ---------------------------------------------------------------

std::vector<SenderFilter> senderFixture() {
  std::vector<SenderFilter> fs;
  fs.push_back(Sender(1, "whitelist", "sender", "zed@partner.example", "accept"));
  fs.push_back(Sender(2, "whitelist", "sender", "Anna@partner.example", "accept"));  // 'A' < 'z'
  auto user = Sender(3, "whitelist", "sender", "boss@vip.example", "accept");
  user.UserEmail = "ceo@example.org";
  fs.push_back(user);
  auto dom = Sender(4, "blacklist", "sender", "spam@bad.example", "reject");
  dom.DomainID = 7;
  fs.push_back(dom);
  fs.push_back(Sender(5, "blacklist", "sender", "held@bad.example", "quarantine"));
  fs.push_back(Sender(6, "blacklist", "sender", "off@bad.example", "reject", false));  // inactive
  fs.push_back(Sender(7, "whitelist", "sender_domain", "friends.example", "accept"));
  fs.push_back(Sender(8, "blacklist", "sender_domain", "spam.example", "tag"));
  fs.push_back(Sender(9, "whitelist", "ip", "192.0.2.0/24", "accept"));
  fs.push_back(Sender(10, "blacklist", "ip", "2001:db8::/32", "reject"));
  fs.push_back(Sender(11, "blacklist", "ip", "198.51.100.7", "greylist"));
  fs.push_back(Sender(12, "greylist", "ip", "203.0.113.9", "reject"));  // not whitelist: blacklist
  fs.push_back(Sender(13, "blacklist", "header", "x@y.example", "reject"));  // no map
  // The same value twice in one map: ordered by id, whatever the input order.
  auto dup2 = Sender(15, "blacklist", "sender", "dup@bad.example", "reject");
  dup2.UserEmail = "u@example.org";
  fs.push_back(dup2);
  fs.push_back(Sender(14, "blacklist", "sender", "dup@bad.example", "tag"));
  // A line break would add an entry of its own: left out.
  fs.push_back(Sender(16, "whitelist", "sender", "me@x.example\nevil@spam.example", "accept"));
  auto badOwner = Sender(17, "whitelist", "sender", "ok@x.example", "accept");
  badOwner.UserEmail = "me@x.example\nevil@spam.example";
  fs.push_back(badOwner);
  return fs;
}

TEST(SenderMaps, MatchGoldenFiles) {
  auto files = renderSenderMaps(senderFixture());
  ASSERT_EQ(files.size(), 6u);
  for (auto name : kSenderMapFiles) expectGolden(std::string(name), files.at(std::string(name)));

  // Input order does not matter.
  auto reversed = senderFixture();
  std::reverse(reversed.begin(), reversed.end());
  auto again = renderSenderMaps(reversed);
  for (auto name : kSenderMapFiles) EXPECT_EQ(MaskStamp(again.at(std::string(name))), MaskStamp(files.at(std::string(name))));
}

TEST(SenderMaps, ScopedEntriesStayOutOfTheMaps) {
  // A user's or a domain's entry in a shared map would act on all mail.
  auto user = Sender(1, "whitelist", "sender", "friend@x.example", "accept");
  user.UserEmail = "ceo@example.org";
  auto dom = Sender(2, "blacklist", "ip", "192.0.2.0/24");
  dom.DomainID = 7;
  auto files = renderSenderMaps({user, dom, Sender(3, "blacklist", "ip", "198.51.100.1")});
  for (const auto& [name, content] : files) {
    EXPECT_EQ(content.find("friend@x.example"), std::string::npos) << name;
    EXPECT_EQ(content.find("192.0.2.0/24"), std::string::npos) << name;
    EXPECT_EQ(content.find("user="), std::string::npos) << name;
    EXPECT_EQ(content.find("domain="), std::string::npos) << name;
  }
  EXPECT_NE(files.at("ip_blacklist.map").find("\n198.51.100.1  # global action=reject\n"), std::string::npos);
}

TEST(SenderMaps, EmptyTableGivesSixHeaderOnlyFiles) {
  auto at = platform::ParseRFC3339("2025-03-01T10:20:30Z");
  ASSERT_TRUE(at);
  auto files = renderSenderMaps({}, *at);
  ASSERT_EQ(files.size(), 6u);
  const std::string header = "# Generated by orvane-api at " + platform::FormatRFC3339Local(*at) +
                             "\n# Source: mail_sender_filters table. Reloaded on every filter CRUD.\n";
  for (const auto& [name, content] : files) EXPECT_EQ(content, header) << name;
  EXPECT_EQ(files.begin()->first, "ip_blacklist.map");
}

TEST(SenderMaps, ScopeLabels) {
  auto f = Sender(1, "whitelist", "sender", "a@b.example");
  EXPECT_EQ(senderScopeLabel(f), "global");
  f.DomainID = 7;
  EXPECT_EQ(senderScopeLabel(f), "domain=7");
  f.DomainID.reset();
  f.UserEmail = "owner@example.org";
  EXPECT_EQ(senderScopeLabel(f), "user=owner@example.org");
  EXPECT_TRUE(senderScoped(f));
  f.UserEmail.clear();
  EXPECT_FALSE(senderScoped(f));
}

// -- Sender filter Lua -------------------------------------------------------------

std::vector<SenderFilter> senderLuaFixture() {
  std::vector<SenderFilter> fs;
  auto scoped = [&](int64_t id, std::string list, std::string match, std::string value, std::string action,
                    std::string user, std::optional<int64_t> domain = std::nullopt) {
    auto f = Sender(id, std::move(list), std::move(match), std::move(value), std::move(action));
    f.UserEmail = std::move(user);
    f.DomainID = domain;
    fs.push_back(f);
  };
  // Ids 10 before 9 in the input: 9 still comes first.
  scoped(10, "blacklist", "sender", "Pest@Annoying.Example", "reject", "carol@example.net");
  scoped(9, "whitelist", "sender", "boss@partner.example", "accept", "Carol@Example.NET");
  scoped(11, "blacklist", "sender", "held@bad.example", "quarantine", "", 7);
  scoped(12, "whitelist", "sender_domain", "Friends.Example", "accept", "", 7);
  scoped(13, "blacklist", "sender_domain", "spam.example", "tag", "dave@example.com");
  scoped(14, "whitelist", "ip", "203.0.113.5", "accept", "dave@example.com");
  scoped(15, "greylist", "ip", "2001:db8:bad::/48", "reject", "", 7);  // not whitelist: blacklist
  scoped(16, "blacklist", "sender", "x@y.example", "reject", "", 99);    // unknown domain
  // Quotes, backslashes and line feeds stay inside Lua strings and comments.
  scoped(17, "blacklist", "sender", "we\"ird\\one\n@x.example", "reject", "me@x.example\nevil@spam.example");
  scoped(18, "blacklist", "ip", "192.0.2.1/x", "reject", "dave@example.com");  // never fires
  // Not in the file: global, inactive, no map match type.
  fs.push_back(Sender(19, "blacklist", "sender", "global@bad.example"));
  scoped(20, "blacklist", "sender", "off@bad.example", "reject", "carol@example.net");
  fs.back().Active = false;
  scoped(21, "blacklist", "header", "h@bad.example", "reject", "carol@example.net");
  return fs;
}

TEST(SenderLua, MatchesGoldenFile) {
  const DomainNames names{{7, "Example.NET"}};
  const std::string got = renderSenderFilterLua(senderLuaFixture(), names);
  expectGolden("orvane_sender_filters.lua", got);
  auto reversed = senderLuaFixture();
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(MaskStamp(renderSenderFilterLua(reversed, names)), MaskStamp(got));

  EXPECT_LT(got.find("ORVANE_SENDER_9\""), got.find("ORVANE_SENDER_10\""));
  for (const char* absent : {"ORVANE_SENDER_19", "ORVANE_SENDER_20", "ORVANE_SENDER_21"}) {
    EXPECT_EQ(got.find(absent), std::string::npos) << absent;
  }
}

TEST(SenderLua, NoScopedFilter) {
  auto at = platform::ParseRFC3339("2025-03-01T10:20:30Z");
  ASSERT_TRUE(at);
  const std::string want = "-- Generated by orvane-api at " + platform::FormatRFC3339Local(*at) +
                           "\n-- Source: mail_sender_filters table, domain and user entries (global entries are in "
                           "the multimap maps). Do not edit \xe2\x80\x94 the API overwrites this file.\n"
                           "\n"
                           "-- No active domain or user sender filters.\n"
                           "return nil\n";
  EXPECT_EQ(renderSenderFilterLua({}, {}, *at), want);
  auto inactive = Sender(1, "blacklist", "sender", "a@b.example");
  inactive.UserEmail = "u@example.org";
  inactive.Active = false;
  EXPECT_EQ(renderSenderFilterLua({inactive, Sender(2, "blacklist", "ip", "192.0.2.1")}, {}, *at), want);
  expectGolden("empty_sender_filters.lua", want);
}

TEST(SenderLua, OneUserBlockExactly) {
  auto at = platform::ParseRFC3339("2025-03-01T10:20:30Z");
  ASSERT_TRUE(at);
  auto f = Sender(3, "whitelist", "sender_domain", "Partner.Example", "accept");
  f.UserEmail = "bob@example.org";
  auto out = renderSenderFilterLua({f}, {}, *at);
  const std::string block =
      "-- id=3 scope=user user=\"bob@example.org\" list=whitelist match=sender_domain action=\"accept\" "
      "value=\"Partner.Example\"\n"
      "rspamd_config:register_symbol({\n"
      "  name = \"ORVANE_SENDER_3\",\n"
      "  score = -6.0,\n"
      "  group = 'orvane_sender',\n"
      "  description = \"user:whitelist:sender_domain\",\n"
      "  callback = function(task)\n"
      "    if not all_rcpts(task, 'addr', \"bob@example.org\") then return false end\n"
      "    if not sender_is(task, 'domain', \"partner.example\") then return false end\n"
      "    return true, \"sender filter id=3\"\n"
      "  end,\n"
      "})\n"
      "\n";
  ASSERT_GE(out.size(), block.size());
  EXPECT_EQ(out.substr(out.size() - block.size()), block);
  EXPECT_NE(out.find("local function all_rcpts(task, field, want)"), std::string::npos);
}

TEST(MultimapConf, MatchesGoldenFile) {
  expectGolden("multimap.conf", renderMultimapConf("/etc/orvane/rspamd-maps"));
  const std::string other = renderMultimapConf("/srv/maps");
  EXPECT_NE(other.find("# Maps live under /srv/maps \xe2\x80\x94 managed by the API.\n"), std::string::npos);
  EXPECT_NE(other.find("  map = \"/srv/maps/ip_blacklist.map\";\n"), std::string::npos);
}

// -- Lua helpers -----------------------------------------------------------------

TEST(LuaQuote, EscapesQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\\n", "\"\\\\n\""},  // the inserted backslash is not escaped again
      {"line\nfeed\r", "\"line\\nfeed\\r\""},
      {"a ]] b [[c]]", "\"a ]] b [[c]]\""},  // a short string: brackets are plain text
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      // Other control bytes as three-digit decimal escapes, so a digit after
      // one cannot extend it.
      {"tab\there", "\"tab\\009here\""},
      {std::string("nul\0" "1", 5), "\"nul\\0001\""},
      {"esc\x1b" "9 del\x7f", "\"esc\\0279 del\\127\""},
  };
  for (const auto& c : cases) EXPECT_EQ(luaQuote(c.in), c.want) << c.in;
}

TEST(LuaText, QuoteWithLuaReadableEscapes) {
  EXPECT_EQ(luaText("user@example.org"), "\"user@example.org\"");
  EXPECT_EQ(luaText("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nd\\te\"");
  EXPECT_EQ(luaText("\x01"), "\"\\x01\"");
  EXPECT_EQ(luaText("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // U+2028 is escaped by Quote as \u2028, which Lua cannot read.
  EXPECT_EQ(Quote("a\xe2\x80\xa8"), "\"a\\u2028\"");
  EXPECT_EQ(luaText("a\xe2\x80\xa8" "1"), "\"a\\226\\128\\1681\"");
  EXPECT_EQ(luaText("\xff"), "\"\\xff\"");
}

TEST(IndentLines, Table) {
  EXPECT_EQ(indentLines("", "    "), "");
  EXPECT_EQ(indentLines("a", "  "), "  a\n");
  EXPECT_EQ(indentLines("\na\n\nb\n", "  "), "\n  a\n\n  b\n\n");
  EXPECT_EQ(indentLines("\n", "  "), "\n\n");
}

TEST(ActionScore, Table) {
  EXPECT_EQ(formatF(actionScore("reject")), "20.0");
  EXPECT_EQ(formatF(actionScore("quarantine")), "10.0");
  EXPECT_EQ(formatF(actionScore("discard")), "100.0");
  EXPECT_EQ(formatF(actionScore("add_header")), "1.0");
  EXPECT_EQ(formatF(actionScore("accept")), "-20.0");
  EXPECT_EQ(formatF(actionScore("tag")), "10.0");
  EXPECT_EQ(formatF(actionScore("")), "10.0");
}

TEST(MatchExpr, ByMode) {
  auto f = Content(5, "body_keyword", "exact", "x");
  EXPECT_EQ(matchExpr("body", "\"P\"", f),
            "if string.lower(body) == string.lower(\"P\") then return true, "
            "\"content filter id=5 type=body_keyword\" end");
  f.MatchMode = "regex";
  EXPECT_EQ(matchExpr("body", "\"P\"", f),
            "local re = regexp.create_cached(\"P\")\n"
            "if re and re:match(body) then return true, \"content filter id=5 type=body_keyword\" end");
  for (const char* mode : {"contains", "", "other"}) {
    f.MatchMode = mode;
    EXPECT_EQ(matchExpr("subject", "\"P\"", f),
              "if string.find(string.lower(subject), string.lower(\"P\"), 1, true) then return true, "
              "\"content filter id=5 type=body_keyword\" end")
        << mode;
  }
}

TEST(ScopeGuard, ByScope) {
  DomainNames names{{7, "example.net"}};
  EXPECT_EQ(renderScopeGuard(Content(1, "body_keyword", "contains", "x"), names), "");

  // Every recipient must be in scope; no recipient at all never matches.
  auto user = Content(1, "body_keyword", "contains", "x", "reject", "user");
  user.UserEmail = "Bob@Example.ORG";
  EXPECT_EQ(renderScopeGuard(user, names),
            "\nlocal rcpts = task:get_recipients('smtp') or {}\n"
            "if #rcpts == 0 then return false end\n"
            "for _, r in ipairs(rcpts) do\n"
            "  if string.lower(r.addr or '') ~= \"bob@example.org\" then return false end\n"
            "end\n");

  auto dom = Content(1, "body_keyword", "contains", "x", "reject", "domain");
  dom.DomainID = 7;
  EXPECT_EQ(renderScopeGuard(dom, names),
            "\nlocal rcpts = task:get_recipients('smtp') or {}\n"
            "if #rcpts == 0 then return false end\n"
            "for _, r in ipairs(rcpts) do\n"
            "  if string.lower(r.domain or '') ~= \"example.net\" then return false end\n"
            "end\n");

  dom.DomainID = 8;  // no such domain: never fires
  EXPECT_EQ(renderScopeGuard(dom, names), "\n-- domain id=8 is unknown: this rule never fires\ndo return false end\n");
}

// -- Content filter Lua ------------------------------------------------------------

std::vector<ContentFilter> contentFixture() {
  std::vector<ContentFilter> fs;
  // Ids 10 before 9 in the input and with the lower priority: 9 still comes first.
  auto ten = Content(10, "subject_keyword", "contains", "Win a \"prize\"", "reject");
  ten.Priority = 1;
  fs.push_back(ten);
  auto nine = Content(9, "body_keyword", "contains", "cheap\\meds", "quarantine");
  nine.Priority = 500;
  fs.push_back(nine);
  fs.push_back(Content(11, "body_keyword", "exact", "line one\nline \"two\"\r", "discard"));
  fs.push_back(Content(12, "body_keyword", "regex", "^free\\s+(money|cash)$", "accept"));
  auto hdr = Content(13, "header_match", "contains", "bulk", "add_header");
  hdr.HeaderName = "X-Mailer \"v2\"";
  hdr.HeaderValue = "not used";
  hdr.Description = "not used either";
  fs.push_back(hdr);
  auto hdrExact = Content(14, "header_match", "exact", "yes", "reject");
  hdrExact.HeaderName = "X-Spam-Flag";
  fs.push_back(hdrExact);
  auto hdrRe = Content(15, "header_match", "regex", "^[0-9]{5}$", "quarantine");
  hdrRe.HeaderName = "X-Campaign";
  fs.push_back(hdrRe);
  fs.push_back(Content(16, "subject_keyword", "exact", "Invoice", "quarantine"));
  fs.push_back(Content(17, "subject_keyword", "regex", "(?i)urgent.*wire", "reject"));
  auto user = Content(18, "body_keyword", "contains", "unsubscribe", "reject", "user");
  user.UserEmail = "Carol@Example.ORG";
  user.DomainID = 7;
  fs.push_back(user);
  auto dom = Content(19, "subject_keyword", "contains", "newsletter", "discard", "domain");
  dom.DomainID = 7;
  fs.push_back(dom);
  auto gone = Content(20, "subject_keyword", "contains", "orphan", "reject", "domain");
  gone.DomainID = 99;
  fs.push_back(gone);
  // Stored but without a symbol:
  auto inactive = Content(21, "body_keyword", "contains", "inactive", "reject");
  inactive.Active = false;
  fs.push_back(inactive);
  fs.push_back(Content(22, "attachment_type", "contains", "application/x-msdownload", "reject"));
  fs.push_back(Content(23, "attachment_name", "regex", "\\.exe$", "reject"));
  fs.push_back(Content(24, "sender", "exact", "a@b.example", "reject"));
  return fs;
}

TEST(ContentLua, MatchesGoldenFile) {
  expectGolden("orvane_content_filters.lua", renderContentFilterLua(contentFixture(), {{7, "example.net"}}));
}

TEST(ContentLua, NoQualifyingFilter) {
  auto at = platform::ParseRFC3339("2025-03-01T10:20:30Z");
  ASSERT_TRUE(at);
  const std::string want = "-- Generated by orvane-api at " + platform::FormatRFC3339Local(*at) +
                           "\n-- Source: mail_content_filters table. Do not edit \xe2\x80\x94 PUT "
                           "/api/v1/mail/content-filters or the portal overwrites this file.\n"
                           "\n"
                           "local logger = require 'rspamd_logger'\n"
                           "local regexp = require 'rspamd_regexp'\n"
                           "\n"
                           "-- No active content filters.\n"
                           "return nil\n";
  EXPECT_EQ(renderContentFilterLua({}, {}, *at), want);
  auto inactive = Content(1, "body_keyword", "contains", "x");
  inactive.Active = false;
  EXPECT_EQ(renderContentFilterLua({inactive, Content(2, "attachment_name", "contains", "x")}, {}, *at), want);
  expectGolden("empty_content_filters.lua", want);
}

TEST(ContentLua, OneGlobalBlockExactly) {
  auto at = platform::ParseRFC3339("2025-03-01T10:20:30Z");
  ASSERT_TRUE(at);
  auto out = renderContentFilterLua({Content(3, "subject_keyword", "contains", "Sale", "reject")}, {}, *at);
  const std::string block =
      "-- id=3 scope=global type=subject_keyword mode=contains action=reject pattern=\"Sale\"\n"
      "rspamd_config:register_symbol({\n"
      "  name = \"ORVANE_CONTENT_3\",\n"
      "  score = 20.0,\n"
      "  group = 'orvane_content',\n"
      "  description = \"global:subject_keyword:contains\",\n"
      "  callback = function(task)\n"
      "\n"
      "    local subject = task:get_subject() or ''\n"
      "    if string.find(string.lower(subject), string.lower(\"Sale\"), 1, true) then return true, "
      "\"content filter id=3 type=subject_keyword\" end\n"
      "\n"
      "  end,\n"
      "})\n"
      "\n";
  ASSERT_GE(out.size(), block.size());
  EXPECT_EQ(out.substr(out.size() - block.size()), block);
  EXPECT_EQ(out.find("-- No active"), std::string::npos);
}

}  // namespace
}  // namespace orvane::rspamd
