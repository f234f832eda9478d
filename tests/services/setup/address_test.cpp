/*
 * Tables of inputs fix how parseAddress splits one mailbox into its bare address (Spec) and its
 * display name (Name), and the exact error text for each refusal. A third table fixes which host
 * names looksLikeFQDN accepts. Every assertion streams the input, so a failing row is named in the
 * output.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/services/setup/validate.hpp"

namespace orvane::setup {
namespace {

TEST(ParseAddress, Accepted) {
  // Name is filled only from text before an angle-addr, with its quotes and parenthesised comments
  // removed. A bare address, or a comment alone, leaves Name empty.
  struct Case { std::string_view in, spec, name; };
  const Case cases[] = {
      {"admin@example.com", "admin@example.com", ""},
      {"  Admin@Example.COM  ", "Admin@Example.COM", ""},
      {"first.last+tag@sub.example.org", "first.last+tag@sub.example.org", ""},
      {"user@localhost", "user@localhost", ""},
      {"Jane Doe <jane@example.com>", "jane@example.com", "Jane Doe"},
      {"<jane@example.com>", "jane@example.com", ""},
      {"\"Doe, Jane\" <jane@example.com>", "jane@example.com", "Doe, Jane"},
      {"John Q. Public <jqp@example.com>", "jqp@example.com", "John Q. Public"},
      {"\"john doe\"@example.com", "\"john doe\"@example.com", ""},
      {"\"plain\"@example.com", "plain@example.com", ""},
      {"jane@example.com (Jane)", "jane@example.com", ""},
      {"(comment (nested)) jane@example.com", "jane@example.com", ""},
      {"Jane (the admin) <jane@example.com>", "jane@example.com", "Jane"},
      {"user@[192.0.2.1]", "user@[192.0.2.1]", ""},
      {"jörg@exämple.de", "jörg@exämple.de", ""},
      {"Jörg <j@example.de>", "j@example.de", "Jörg"},
  };
  for (const auto& c : cases) {
    auto got = parseAddress(c.in);
    // ASSERT stops the loop at the first refused row, because the next lines dereference got,
    // which is only valid when it holds a value.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->Spec, c.spec) << c.in;
    EXPECT_EQ(got->Name, c.name) << c.in;
  }
}

TEST(ParseAddress, Refused) {
  struct Case { std::string_view in, err; };
  // Errors are compared as whole strings. Changing a message, or changing which check trips first,
  // breaks a row. For example, a space in the local part reports a missing @ rather than a bad
  // character.
  const Case cases[] = {
      {"", "mail: no address"},
      {"   ", "mail: no address"},
      {"admin", "mail: missing '@' or angle-addr"},
      {"Jane Doe", "mail: no angle-addr"},
      {"admin@", "mail: no domain in addr-spec"},
      {"@example.com", "mail: no local part"},
      {"a@b.com, c@d.com", "mail: expected single address, got \", c@d.com\""},
      {"Jane <a@b.com>, c@d.com", "mail: expected single address, got \", c@d.com\""},
      {"a@b.com c@d.com", "mail: expected single address, got \"c@d.com\""},
      {"Team: a@b.com, c@d.com;", "mail: expected single address, got a group"},
      {"Jane <a@b.com", "mail: unclosed angle-addr"},
      {"Jane <ab.com>", "mail: missing @ in addr-spec"},
      {"a..b@example.com", "mail: invalid dot in local part"},
      {".a@example.com", "mail: invalid dot in local part"},
      {"a.@example.com", "mail: invalid dot in local part"},
      {"a@example..com", "mail: invalid dot in domain"},
      {"a@example.com.", "mail: invalid dot in domain"},
      {"a b@example.com", "mail: missing @ in addr-spec"},
      {"\"unclosed@example.com", "mail: unclosed quoted-string"},
      {"a@example.com (open", "mail: misformatted parenthetical comment"},
      {"\"\"@example.com", "mail: empty quoted local part"},
      {"a@[1.2.3.4", "mail: unclosed domain-literal"},
      {"a\x01@example.com", "mail: missing @ in addr-spec"},
      {"\xff@example.com", "mail: invalid UTF-8 in address"},
  };
  for (const auto& c : cases) {
    auto got = parseAddress(c.in);
    // gtest streams this message only when the assertion fails, that is when got holds a value, so
    // got->Spec is read only then.
    ASSERT_FALSE(got) << c.in << " parsed as " << got->Spec;
    EXPECT_EQ(got.error().Text(), c.err) << c.in;
  }
}

TEST(LooksLikeFQDN, Table) {
  // label63 is the longest accepted label and label64 is one byte past it.
  const std::string label63(63, 'a'), label64(64, 'a');
  // 4 labels of 63 plus 3 dots = 255 bytes; trimmed to 253 by dropping a
  // label's two characters.
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Three labels of 63 plus three dots plus 61 gives 189 + 3 + 61 = 253 bytes, the longest
  // accepted name. long254 is one byte over.
  const std::string long254 = long253 + "c";
  struct Case { std::string in; bool want; };
  // One trailing dot is allowed and not counted in the length, so long253 plus a dot passes. A
  // name needs at least two labels, and all-numeric labels pass. Underscores, spaces, edge hyphens
  // and non-ASCII letters fail.
  const Case cases[] = {
      {"mail.example.com", true},
      {"MAIL.Example.COM", true},
      {"mx-1.example.com", true},
      {"1.2.3.4", true},
      {"mail.example.com.", true},
      {"  mail.example.com  ", true},
      {" mail.example.com. ", false},  // the dot is dropped before trimming
      {"mail.example.com..", false},
      {"localhost", false},
      {"localhost.", false},
      {"", false},
      {".", false},
      {"   ", false},
      {".example.com", false},
      {"mail..example.com", false},
      {"-mail.example.com", false},
      {"mail-.example.com", false},
      {"mail.example.com-", false},
      {"mail_1.example.com", false},
      {"mail example.com", false},
      {"mäil.example.com", false},
      {label63 + ".com", true},
      {label64 + ".com", false},
      {long253, true},
      {long254, false},
      {long253 + ".", true},
  };
  // The input is quoted so that stray leading or trailing spaces are visible in a failing row.
  for (const auto& c : cases) EXPECT_EQ(looksLikeFQDN(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace orvane::setup
