/*
 * Checks Error and ErrorKind: wrapping adds context in front of the text, any kinds an error
 * carries survive wrapping, and kinds match by object identity. Result and Failf carry formatted
 * failures. Quote escapes quotes, backslashes, control bytes, invalid bytes and unprintable code
 * points, and keeps printable UTF-8 as is.
 */
#include "internal/platform/errors.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

const ErrorKind kThingNotFound{"thing not found"};
const ErrorKind kOther{"other"};

TEST(Error, KindSurvivesWrapping) {
  // Each Wrap or Wrapf puts its text in front of the existing text, joined by ": ", so the last
  // call reads first.
  Error e = Error(kThingNotFound).Wrap("load thing").Wrapf("request {}", 7);
  EXPECT_EQ(e.Text(), "request 7: load thing: thing not found");
  EXPECT_TRUE(e.Is(kThingNotFound));
  EXPECT_FALSE(e.Is(kOther));
}

TEST(Error, KindsCompareByIdentityNotText) {
  const ErrorKind lookalike{"thing not found"};
  // A separate kind with the same text does not match, and an Error built from a plain string
  // carries no kind.
  EXPECT_FALSE(Error(kThingNotFound).Is(lookalike));
  EXPECT_FALSE(Error("thing not found").Is(kThingNotFound));
}

TEST(Error, WithTextAndAlsoKeepKinds) {
  // WithText replaces the text but keeps the kind, and Also adds a second kind, so Is matches
  // either one.
  Error e = Error(kThingNotFound).WithText("custom").Also(kOther);
  EXPECT_EQ(e.Text(), "custom");
  EXPECT_TRUE(e.Is(kThingNotFound));
  EXPECT_TRUE(e.Is(kOther));
}

TEST(Error, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Failf("bad {}", "x");
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().Text(), "bad x");
}

TEST(Quote, MatchesGoPercentQ) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"promote", "\"promote\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},        // printable UTF-8 kept
      {"bad\xff", "\"bad\\xff\""},               // invalid byte as \x
      {"\xc2\x85", "\"\\u0085\""},               // C1 control
      {"\xef\xbb\xbf", "\"\\ufeff\""},           // BOM is not printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvane
