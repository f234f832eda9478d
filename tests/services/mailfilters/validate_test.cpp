// Validation of sender and content filters: the order of the checks, the
// exact reasons, the normalisation applied to what gets stored, the IP/CIDR
// rule and RE2 compile errors.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/services/mailfilters/filters.hpp"

namespace orvane::mailfilters {
namespace {

// Builds a SenderFilter with only the four string fields set; UserEmail, DomainID and the rest
// stay as SenderFilter default-constructs them. An empty action is what NormalisesInPlace shows
// being turned into "reject".
SenderFilter sender(std::string list, std::string match, std::string value, std::string action = "") {
  SenderFilter f;
  f.ListType = std::move(list);
  f.MatchType = std::move(match);
  f.Value = std::move(value);
  f.Action = std::move(action);
  return f;
}

// Sets only scope, filter type and pattern, so MatchMode, Action, HeaderName, UserEmail, DomainID
// and Priority reach the validator unset, and the Defaults test can observe what it fills in.
ContentFilter content(std::string scope, std::string type, std::string pattern) {
  ContentFilter f;
  f.Scope = std::move(scope);
  f.FilterType = std::move(type);
  f.Pattern = std::move(pattern);
  return f;
}

// "" on success, else the error text (which must carry kInvalid).
template <typename F, typename V>
std::string check(F f, V validate) {
  // The filter is taken by value, so any normalisation lands on this copy; tests that need to see
  // the rewritten fields call ValidateSender or ValidateContent on their own variable instead.
  auto st = validate(f);
  if (st) return "";
  // EXPECT rather than ASSERT, so a wrong kind is reported but the text is still returned and
  // compared by the caller.
  EXPECT_TRUE(st.error().Is(kInvalid)) << st.error().Text();
  return st.error().Text();
}

// Only the first failing check is reported, so rows with several faults pin the order: value
// presence, value characters, domain_id against user_email, user_email shape, list type, match
// type with its value rule, then action.
TEST(ValidateSender, ReasonsInOrder) {
  struct Case {
    const char* name;
    SenderFilter in;
    std::string want;  // full error text, "" for valid
  };
  // Sets UserEmail and DomainID together; the domain defaults to unset, so the user-only rows test
  // the address shape without tripping the exclusivity rule.
  auto withUser = [](SenderFilter f, std::string user, std::optional<int64_t> domain = std::nullopt) {
    f.UserEmail = std::move(user);
    f.DomainID = domain;
    return f;
  };
  // "domain and blank user is fine" shows a user_email of only blanks counts as absent for the
  // exclusivity rule. "unknown match type" shows match types are also case-sensitive: "Sender"
  // fails.
  std::vector<Case> cases = {
      {"empty value", sender("whitelist", "sender", ""), "invalid filter: value is required"},
      {"blank value", sender("whitelist", "sender", " \t\n "), "invalid filter: value is required"},
      // The value is checked before everything else, even a bad list type.
      {"value first", sender("bogus", "bogus", ""), "invalid filter: value is required"},
      {"line feed in value", sender("whitelist", "sender", "a@b.example\nevil@c.example"),
       "invalid filter: value must not contain white space or control characters"},
      {"domain and user", withUser(sender("whitelist", "sender", "a@b.example"), "u@x.example", 3),
       "invalid filter: domain_id and user_email are mutually exclusive"},
      {"domain and blank user is fine", withUser(sender("whitelist", "sender", "a@b.example"), "   ", 3), ""},
      {"user without at", withUser(sender("whitelist", "sender", "a@b.example"), "nobody"),
       "invalid filter: user_email must look like an address"},
      {"user checked before list type", withUser(sender("bogus", "sender", "a@b.example"), "nobody"),
       "invalid filter: user_email must look like an address"},
      {"list type case-sensitive", sender("Whitelist", "sender", "a@b.example"),
       "invalid filter: list_type must be whitelist or blacklist"},
      {"list type not trimmed", sender(" blacklist", "sender", "a@b.example"),
       "invalid filter: list_type must be whitelist or blacklist"},
      {"sender without at", sender("blacklist", "sender", "b.example"),
       "invalid filter: sender must look like an email address"},
      {"sender_domain without dot", sender("blacklist", "sender_domain", "localhost"),
       "invalid filter: sender_domain must be a bare domain"},
      {"sender_domain with at", sender("blacklist", "sender_domain", "@b.example"),
       "invalid filter: sender_domain must be a bare domain"},
      {"sender_domain fine", sender("blacklist", "sender_domain", "b.example"), ""},
      {"ip host name", sender("blacklist", "ip", "mail.example.org"),
       "invalid filter: ip must be an IPv4/IPv6 address or CIDR"},
      {"unknown match type", sender("blacklist", "Sender", "a@b.example"),
       "invalid filter: match_type must be sender | sender_domain | ip"},
      {"unknown action", sender("blacklist", "sender", "a@b.example", "drop \"it\""),
       "invalid filter: invalid action \"drop \\\"it\\\"\""},
      {"action case-sensitive", sender("blacklist", "sender", "a@b.example", "Reject"),
       "invalid filter: invalid action \"Reject\""},
  };
  // Each of the five sender actions is accepted in exactly this lower case; "Reject" is refused
  // above.
  for (const char* a : {"tag", "accept", "reject", "greylist", "quarantine"}) {
    cases.push_back({a, sender("whitelist", "sender", "a@b.example", a), ""});
  }
  // The row name goes into the failure message, because several rows share the same expected text.
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.in, ValidateSender), c.want) << c.name;
  }
}

// Validation rewrites the filter in place. Value is only trimmed and keeps its letters, UserEmail
// is trimmed and lower-cased, an empty Action becomes "reject", and an unset DomainID stays unset.
TEST(ValidateSender, NormalisesInPlace) {
  auto f = sender("whitelist", "sender", "  John.Doe@Example.ORG \t");
  f.UserEmail = "  Owner@Example.NET ";
  ASSERT_TRUE(ValidateSender(f));
  EXPECT_EQ(f.Value, "John.Doe@Example.ORG");  // trimmed, letters unchanged
  EXPECT_EQ(f.UserEmail, "owner@example.net");
  EXPECT_EQ(f.Action, "reject");  // default
  EXPECT_FALSE(f.DomainID);

  // A given action is kept rather than replaced by the default.
  auto g = sender("blacklist", "ip", "192.0.2.1", "tag");
  ASSERT_TRUE(ValidateSender(g));
  EXPECT_EQ(g.Action, "tag");
}

// The prefix must be plain digits within 0..32 for IPv4 and 0..128 for IPv6, with exactly one
// slash and something before it. Host bits beyond the prefix are allowed, while ranges, host
// names, short or out-of-range octets, zero-padded octets and zone suffixes are all refused.
TEST(IsIPOrCIDR, Table) {
  struct Case {
    const char* in;
    bool ok;
  };
  const Case cases[] = {
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {"::1", true},
      {"::ffff:192.0.2.1", true},
      {"192.0.2.0/24", true},
      {"192.0.2.77/24", true},  // host bits may be set
      {"0.0.0.0/0", true},
      {"10.0.0.0/32", true},
      {"2001:db8::/32", true},
      {"2001:db8::/128", true},
      {"192.0.2.0/33", false},
      {"2001:db8::/129", false},
      {"192.0.2.0/", false},
      {"192.0.2.0/-1", false},
      {"192.0.2.0/+8", false},
      {"192.0.2.0/24/8", false},
      {"/24", false},
      {"mail.example.org", false},
      {"192.0.2.1-192.0.2.9", false},
      {"192.0.2", false},
      {"192.0.2.256", false},
      {"192.000.2.1", false},  // leading zeros are not dotted decimal
      {"fe80::1%eth0", false},  // no zones
      {" 192.0.2.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIPOrCIDR(c.in), c.ok) << c.in;
  // A NUL inside must not end the address early (inet_pton reads C strings).
  using namespace std::string_view_literals;
  for (auto in : {"10.0.0.1\0junk/32"sv, "10.0.0.1\0"sv, "2001:db8::\0/32"sv, "192.0.2.0/2\0"sv})
    EXPECT_FALSE(isIPOrCIDR(in)) << Quote(in);

  // Through the validation, the value is trimmed first.
  auto f = sender("blacklist", "ip", " 198.51.100.0/24 ");
  // The trimmed value is both what is checked and what is stored back into Value.
  EXPECT_TRUE(ValidateSender(f));
  EXPECT_EQ(f.Value, "198.51.100.0/24");
}

// Pattern presence comes first, even ahead of a bogus scope. Next come the scope's needs
// (user_email containing "@" for user, domain_id for domain), then scope name, filter type, match
// mode, header_match's header name, the action, and finally add_header's header name.
TEST(ValidateContent, ReasonsInOrder) {
  struct Case {
    const char* name;
    ContentFilter in;
    std::string want;
  };
  // Copies the filter, applies the edit lambda to the copy and returns it. This lets a table row
  // set fields that content() does not take.
  auto with = [](ContentFilter f, auto edit) {
    edit(f);
    return f;
  };
  std::vector<Case> cases = {
      {"empty pattern", content("global", "body_keyword", " \n"), "invalid filter: pattern is required"},
      {"pattern before scope", content("bogus", "bogus", ""), "invalid filter: pattern is required"},
      {"user without address", content("user", "body_keyword", "x"), "invalid filter: scope=user requires user_email"},
      {"user without at", with(content("user", "body_keyword", "x"), [](auto& f) { f.UserEmail = "bob"; }),
       "invalid filter: scope=user requires user_email"},
      {"domain without id", content("domain", "body_keyword", "x"), "invalid filter: scope=domain requires domain_id"},
      {"unknown scope", content("Global", "body_keyword", "x"), "invalid filter: scope must be global | domain | user"},
      {"unknown type", content("global", "attachment", "x"), "invalid filter: invalid filter_type \"attachment\""},
      {"unknown mode", with(content("global", "body_keyword", "x"), [](auto& f) { f.MatchMode = "glob"; }),
       "invalid filter: invalid match_mode \"glob\""},
      {"header_match without name", content("global", "header_match", "x"),
       "invalid filter: header_match requires header_name"},
      {"add_header without name",
       with(content("global", "body_keyword", "x"), [](auto& f) { f.Action = "add_header"; }),
       "invalid filter: add_header action requires header_name"},
      {"add_header with name", with(content("global", "body_keyword", "x"), [](auto& f) {
         f.Action = "add_header";
         f.HeaderName = "X-Flag";
       }),
       ""},
      {"unknown action", with(content("global", "body_keyword", "x"), [](auto& f) { f.Action = "tag"; }),
       "invalid filter: invalid action \"tag\""},
      // Mode is checked before header name and action.
      {"mode before header", with(content("global", "header_match", "x"), [](auto& f) {
         f.MatchMode = "glob";
         f.Action = "bogus";
       }),
       "invalid filter: invalid match_mode \"glob\""},
  };
  // Every filter type is valid with HeaderName "Subject" set; that name is what lets header_match
  // pass, and the other types accept it.
  for (const char* t : {"sender", "body_keyword", "header_match", "attachment_name", "attachment_type",
                        "subject_keyword"}) {
    cases.push_back({t, with(content("global", t, "x"), [](auto& f) { f.HeaderName = "Subject"; }), ""});
  }
  // The four content actions; "tag", valid for senders, is refused for content, and "add_header"
  // is valid only with a header name.
  for (const char* a : {"accept", "reject", "discard", "quarantine"}) {
    cases.push_back({a, with(content("global", "body_keyword", "x"), [a](auto& f) { f.Action = a; }), ""});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.in, ValidateContent), c.want) << c.name;
  }
}

// Values that could end a map line, a map key or a Lua string where they
// land are refused, field by field; what is only ever quoted keeps its
// quotes and backslashes.
TEST(Validate, HostileValuesByField) {
  // NUL is built with std::string(1, '\0') because a "\0" literal converted to std::string stops
  // at the NUL and would give an empty string.
  const std::vector<std::pair<const char*, std::string>> controls = {
      {"line feed", "\n"}, {"carriage return", "\r"}, {"NUL", std::string(1, '\0')},
      {"tab", "\t"},      {"escape", "\x1b"},        {"DEL", "\x7f"},
  };
  // user_email has its own message, identical in both validators, and it names only control
  // characters, not blanks.
  const std::string userMsg = "invalid filter: user_email must not contain control characters";
  // Each control byte is tried in every checked field: sender value, sender user_email, content
  // pattern, content user_email (scope user) and header_name (header_match).
  for (const auto& [what, bad] : controls) {
    SCOPED_TRACE(what);
    // The byte sits between two addresses, so the value would read as two entries if it were split
    // there.
    auto s = sender("blacklist", "sender", "a@b.example" + bad + "evil@c.example");
    EXPECT_EQ(check(s, ValidateSender), "invalid filter: value must not contain white space or control characters");
    s = sender("blacklist", "sender", "a@b.example");
    s.UserEmail = "me@x.example" + bad + "evil@c.example";
    EXPECT_EQ(check(s, ValidateSender), userMsg);

    auto c = content("global", "body_keyword", "cheap" + bad + "pills");
    EXPECT_EQ(check(c, ValidateContent), "invalid filter: pattern must not contain control characters");
    // Scope user is needed, or user_email would not be looked at.
    c = content("user", "body_keyword", "x");
    c.UserEmail = "me@x.example" + bad + "evil@c.example";
    EXPECT_EQ(check(c, ValidateContent), userMsg);
    // header_match makes header_name required and therefore checked.
    c = content("global", "header_match", "x");
    c.HeaderName = "X-Flag" + bad + "Y";
    EXPECT_EQ(check(c, ValidateContent),
              "invalid filter: header_name must be a header field name, without blanks, colons or control "
              "characters");
  }
  // A blank splits a map entry into key and value; a header name has none
  // and no colon either.
  EXPECT_EQ(check(sender("blacklist", "sender", "a b@c.example"), ValidateSender),
            "invalid filter: value must not contain white space or control characters");
  // A sender_domain value with a blank gets the white-space message rather than the bare-domain
  // one, so the character check runs before the match-type rule.
  EXPECT_EQ(check(sender("blacklist", "sender_domain", "evil.example *"), ValidateSender),
            "invalid filter: value must not contain white space or control characters");
  // Only the fact of refusal is checked here, not the exact text.
  for (const char* name : {"X Flag", "X-Flag:", "Subject: x"}) {
    auto c = content("global", "header_match", "x");
    c.HeaderName = name;
    EXPECT_NE(check(c, ValidateContent), "") << name;
  }
  // Patterns are Lua-quoted: blanks, quotes, backslashes and "]]" stay.
  for (const char* p : {"say \"hi\" \\o/", "a ]] b", "two words", "]]--[["}) {
    // The subject pattern keeps its inner blanks, quotes, backslashes and "]]" byte for byte. Only
    // its ends are trimmed, and these samples have none to trim.
    auto c = content("global", "subject_keyword", p);
    EXPECT_EQ(check(c, ValidateContent), "") << p;
    EXPECT_EQ(c.Pattern, p);
  }
}

// In regex mode the pattern must compile with RE2. The message is "invalid regex: " plus RE2's own
// error and the offending fragment, and RE2 has no look-behind and no back-references.
TEST(ValidateContent, RegexMustCompileAsRE2) {
  struct Case {
    const char* pattern;
    std::string want;
  };
  const Case cases[] = {
      {"(unbalanced", "invalid filter: invalid regex: missing ): (unbalanced"},
      {"a**", "invalid filter: invalid regex: bad repetition operator: **"},
      {"(?<=x)y", "invalid filter: invalid regex: invalid perl operator: (?<"},  // no look-behind
      {"(a)\\1", "invalid filter: invalid regex: invalid escape sequence: \\1"},    // no back-references
      {"^viagra|c[i1]al[i1]s$", ""},
      {"(?i)free\\s+money", ""},
  };
  for (const auto& c : cases) {
    auto f = content("global", "body_keyword", c.pattern);
    f.MatchMode = "regex";
    EXPECT_EQ(check(f, ValidateContent), c.want) << c.pattern;
  }
  // The trimmed pattern is what gets compiled.
  auto f = content("global", "body_keyword", "  ^x$  ");
  f.MatchMode = "regex";
  ASSERT_TRUE(ValidateContent(f));
  EXPECT_EQ(f.Pattern, "^x$");
}

// Scope decides which owner fields survive. Global clears both DomainID and UserEmail, domain
// keeps the id and clears the email, and user keeps the id untouched while trimming and
// lower-casing the email.
TEST(ValidateContent, ScopeNormalisation) {
  auto global = content("global", "body_keyword", "x");
  global.DomainID = 4;
  global.UserEmail = "someone@example.org";
  ASSERT_TRUE(ValidateContent(global));
  EXPECT_FALSE(global.DomainID);
  EXPECT_EQ(global.UserEmail, "");

  auto domain = content("domain", "body_keyword", "x");
  domain.DomainID = 4;
  domain.UserEmail = "someone@example.org";
  ASSERT_TRUE(ValidateContent(domain));
  EXPECT_EQ(domain.DomainID, 4);
  EXPECT_EQ(domain.UserEmail, "");

  auto user = content("user", "body_keyword", "x");
  user.DomainID = 4;  // kept as given
  user.UserEmail = "  Someone@Example.ORG ";
  ASSERT_TRUE(ValidateContent(user));
  EXPECT_EQ(user.DomainID, 4);
  EXPECT_EQ(user.UserEmail, "someone@example.org");
}

// An unset filter gets match mode "contains", action "quarantine" and priority 100, and its
// pattern is trimmed.
TEST(ValidateContent, Defaults) {
  auto f = content("global", "subject_keyword", "  Win a prize ");
  ASSERT_TRUE(ValidateContent(f));
  EXPECT_EQ(f.Pattern, "Win a prize");
  EXPECT_EQ(f.MatchMode, "contains");
  EXPECT_EQ(f.Action, "quarantine");
  EXPECT_EQ(f.Priority, 100);

  // A priority that is set is kept as given; there is no range check, so -5 and 250 both pass.
  for (int p : {-5, 1, 250}) {
    auto g = content("global", "subject_keyword", "x");
    g.Priority = p;
    ASSERT_TRUE(ValidateContent(g));
    EXPECT_EQ(g.Priority, p);
  }
  // header_value and description are not checked.
  auto h = content("global", "subject_keyword", "x");
  // HeaderValue and Description may hold control bytes and still validate.
  h.HeaderValue = std::string("\x01\n", 2);
  h.Description = "\n";
  EXPECT_TRUE(ValidateContent(h));
}

TEST(Records, JSONFormOmitsEmptyAndNullFields) {
  SenderFilter s;
  s.ID = 3;
  s.ListType = "blacklist";
  s.MatchType = "sender";
  s.Value = "<a>&b@example.org";
  s.Action = "reject";
  EXPECT_EQ(json::Encode(s),
            "{\"id\":3,\"list_type\":\"blacklist\",\"match_type\":\"sender\",\"value\":\"\\u003ca\\u003e\\u0026b@"
            "example.org\",\"action\":\"reject\",\"active\":false,\"created_at\":\"0001-01-01T00:00:00Z\","
            "\"updated_at\":\"0001-01-01T00:00:00Z\"}");
  // Whether domain_id is written depends on the optional being set, not on its value, so 0
  // appears.
  s.DomainID = 0;  // a set id is written even when 0
  s.Description = "d";
  EXPECT_NE(json::Encode(s).find("\"domain_id\":0,"), std::string::npos);
  EXPECT_NE(json::Encode(s).find("\"description\":\"d\""), std::string::npos);

  // The unknown key is ignored rather than refused; the fields that are present are filled.
  auto c = json::Decode<ContentFilter>(
      R"({"id":9,"scope":"domain","domain_id":7,"filter_type":"header_match","pattern":"p","header_name":"X",)"
      R"("priority":5,"unknown":1})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ID, 9);
  EXPECT_EQ(c->DomainID, 7);
  EXPECT_EQ(c->Priority, 5);
  // A missing bool key leaves Active false.
  EXPECT_FALSE(c->Active);  // absent means false
  // Empty match_mode and action are still written as "", while empty user_email, description and
  // header_value are omitted, so omission is decided field by field.
  EXPECT_EQ(json::Encode(*c),
            "{\"id\":9,\"scope\":\"domain\",\"domain_id\":7,\"filter_type\":\"header_match\",\"match_mode\":\"\","
            "\"pattern\":\"p\",\"action\":\"\",\"header_name\":\"X\",\"priority\":5,\"active\":false,"
            "\"created_at\":\"0001-01-01T00:00:00Z\",\"updated_at\":\"0001-01-01T00:00:00Z\"}");

  // A JSON string given for a bool field fails, and the message names the record type and the JSON
  // key.
  auto bad = json::Decode<SenderFilter>(R"({"active":"yes"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "json: cannot unmarshal string into field SenderFilter.active of type bool");
}

}  // namespace
}  // namespace orvane::mailfilters
