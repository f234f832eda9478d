// The shared text helpers: case-insensitive compare, trimming, hex digits
// and errno texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "internal/platform/errors.hpp"
#include "internal/platform/text.hpp"

namespace orvane {
namespace {

TEST(Text, EqualFoldASCII) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"GZIP", "gzip", true},
      {"", "", true},
      {"gzip", "gzi", false},           // length differs
      {"a-b", "a_b", false},            // only letters fold
      {"[", "{", false},                // '[' is not 'A'..'Z' shifted
      {"\xc3\x89", "\xc3\xa9", false},  // no folding beyond ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want);
  }
}

TEST(Text, Trimming) {
  EXPECT_EQ(TrimBlanks(" \t a b \t "), "a b");
  EXPECT_EQ(TrimBlanks("\r\na\r\n"), "\r\na\r\n");  // line ends are not blanks
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimSpace("\r\n\v\f a \t\n"), "a");
  EXPECT_EQ(TrimSpace("\n"), "");
}

TEST(Text, HexDigitValue) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

TEST(Text, ErrnoTextStartsInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
}

}  // namespace
}  // namespace orvane
