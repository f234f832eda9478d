/*
 * Tests the request-binding helpers: the e-mail syntax check and its rule, and the way a rule
 * table validates and binds a request struct. Validate runs each field's rules in declaration
 * order and keeps only the first failure per field. It joins the messages with newlines, one line
 * per failing field. Bind first decodes the JSON body through the Sample field table, then applies
 * the same rules. Decoding errors therefore come back without any "Key:" lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/handlers/binding.hpp"

namespace orvane::handlers {
namespace {

TEST(Binding, EmailForm) {
  struct Case { std::string_view in; bool want; };
  const Case cases[] = {
      {"admin@example.com", true},
      {"First.Last+tag@mail.example.co.uk", true},
      {"\"john doe\"@example.com", true},
      {"jörg@exämple.de", true},
      {"a@b.c", true},
      {"admin@localhost", false},   // a single label
      {"admin@192.168.0.1", false}, // numeric last label
      {"admin", false},
      {"@example.com", false},
      {"admin@", false},
      {"a..b@example.com", false},
      {".a@example.com", false},
      {"a@-example.com", false},
      {"a@example..com", false},
      {"a b@example.com", false},
      {"Jane <jane@example.com>", false},
      {"a@b.com, c@d.com", false},
      {"a@exa_mple.com", false},
  };
  // The input is streamed into each expectation, so a failing row names the address that broke it.
  for (const auto& c : cases) EXPECT_EQ(looksLikeEmail(c.in), c.want) << c.in;
  // The rule itself allows surrounding white space (the value is trimmed
  // when it is stored).
  EXPECT_TRUE(Email().Check("  admin@example.com\t"));
  EXPECT_FALSE(Email().Check("   "));
}

struct Sample {
  std::string A, B, C;
};
// Maps the JSON keys "a", "b" and "c" to the members. The rule table below names the same members
// "A", "B" and "C", and those are the names that appear in error keys.
inline const auto kSampleFields = platform::json::Table<Sample>{"Sample", {
    {"a", &Sample::A},
    {"b", &Sample::B},
    {"c", &Sample::C},
}};
// The Sample pointer only selects this overload and is never dereferenced.
inline const auto& TableOf(const Sample*) { return kSampleFields; }

TEST(Binding, FirstFailingRulePerFieldInDeclarationOrder) {
  // C has no rules, so no value of it can fail.
  const RuleTable<Sample> rules{"sampleRequest", {
      {"A", &Sample::A, {Required(), Min(3)}},
      {"B", &Sample::B, {Min(2), Email()}},
      {"C", &Sample::C, {}},
  }};
  EXPECT_EQ(Validate(Sample{"abc", "x@example.com", ""}, rules), "");
  // An empty B fails on 'min' rather than 'email' because Min(2) is declared first. Only that
  // first failure is reported.
  EXPECT_EQ(Validate(Sample{"", "", "anything"}, rules),
            "Key: 'sampleRequest.A' Error:Field validation for 'A' failed on the 'required' tag\n"
            "Key: 'sampleRequest.B' Error:Field validation for 'B' failed on the 'min' tag");
  // Min counts characters: "äö" is two, "ä" one.
  EXPECT_EQ(Validate(Sample{"äöü", "äö", ""}, rules),
            "Key: 'sampleRequest.B' Error:Field validation for 'B' failed on the 'email' tag");
  // "äö" is two characters, one short of Min(3) on A, while B passes.
  EXPECT_EQ(Validate(Sample{"äö", "x@example.com", ""}, rules),
            "Key: 'sampleRequest.A' Error:Field validation for 'A' failed on the 'min' tag");

  http::Request req("POST", "/x");
  // The unknown key is ignored rather than rejected.
  req.SetBody(R"({"a":"abc","b":"x@example.com","unknown":1})");
  auto ok = Bind(req, rules);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->A, "abc");
  req.SetBody(R"({"a":7})");
  auto typeErr = Bind(req, rules);
  ASSERT_FALSE(typeErr);
  // A number given for a string member fails while decoding, before any rule runs.
  EXPECT_EQ(typeErr.error().Text().find("Key:"), std::string::npos) << typeErr.error().Text();
  req.SetBody(R"({"a":"abc"})");
  // The missing "b" leaves B empty, so A passes and only B's first rule fails.
  auto ruleErr = Bind(req, rules);
  ASSERT_FALSE(ruleErr);
  EXPECT_EQ(ruleErr.error().Text(),
            "Key: 'sampleRequest.B' Error:Field validation for 'B' failed on the 'min' tag");
}

}  // namespace
}  // namespace orvane::handlers
