/*
 * Tests the JSON writer and the Value parser. The writer is checked through string escaping in
 * Quoted, number formatting in FormatNumber and a chained Writer. The parser is checked through
 * Value's typed accessors, compact re-encoding and its error messages. Each test builds its input
 * inline and compares exact text, so any change in escaping or spacing shows up as a string
 * mismatch.
 */
#include "internal/platform/json/value.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/json/writer.hpp"

namespace orvane::platform::json {
namespace {

TEST(Writer, StringEscaping) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string_view("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"\xc3", R"("\ufffd")"},                    // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"/\x7f", "\"/\x7f\""},
      // Escapes at the edges of plain runs.
      {"", R"("")"},
      {"&", R"("\u0026")"},
      {"\"edge\"", R"("\"edge\"")"},
      {"a<<b\n", R"("a\u003c\u003cb\n")"},
      {"x\xc3\xa9", "\"x\xc3\xa9\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quoted(in), want) << in;
}

TEST(Writer, NumbersAndStructure) {
  // Negative zero keeps its sign, while NaN and infinity have no JSON form and are written as
  // null.
  EXPECT_EQ(FormatNumber(-0.0), "-0");
  EXPECT_EQ(FormatNumber(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(FormatNumber(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(FormatNumber(5e-324), "5e-324");
  EXPECT_EQ(FormatNumber(1.7976931348623157e308), "1.7976931348623157e+308");
  Writer w;
  w.BeginObject().Key("a").BeginArray().Int(-1).Uint(18446744073709551615u).Double(2.5).EndArray();
  // RawKey takes the key already quoted and followed by its colon, and emits it as given.
  w.RawKey(R"("min":)").Int(std::numeric_limits<int64_t>::min());
  w.Key("b").BeginObject().EndObject().Key("c").Null().Key("d").Bool(false).Key("e").Raw("[1]");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":[-1,18446744073709551615,2.5],"min":-9223372036854775808,"b":{},"c":null,"d":false,"e":[1]})");
}

TEST(Value, ParseKindsAndAccessors) {
  // 18446744073709551616 is 2^64, one past the largest uint64, so AsInt64 refuses it while
  // AsDouble still reads it.
  auto v = Parse(R"( {"s":"x\u00e9\n","n":-12,"f":1.50,"big":18446744073709551616,"t":true,)"
                 R"("z":null,"a":[1,"2",[]],"o":{"k":{}}} )");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  ASSERT_TRUE(v->IsObject());
  ASSERT_EQ(v->Members().size(), 8u);
  EXPECT_EQ(v->Members()[0].Key, "s");
  EXPECT_EQ(v->Find("s")->AsString(), "x\xc3\xa9\n");
  EXPECT_EQ(v->Find("n")->AsInt64(), -12);
  EXPECT_EQ(v->Find("f")->AsInt64(), std::nullopt);
  EXPECT_EQ(v->Find("f")->AsDouble(), 1.5);
  // NumberText returns the literal as written, trailing zero included, while AsDouble gives its
  // value.
  EXPECT_EQ(v->Find("f")->NumberText(), "1.50");
  EXPECT_EQ(v->Find("big")->AsInt64(), std::nullopt);
  EXPECT_EQ(v->Find("big")->AsDouble(), 18446744073709551616.0);
  EXPECT_TRUE(v->Find("t")->AsBool());
  EXPECT_TRUE(v->Find("z")->IsNull());
  EXPECT_EQ(v->Find("a")->Items().size(), 3u);
  EXPECT_EQ(v->Find("a")->Items()[1].KindName(), "string");
  EXPECT_TRUE(v->Find("o")->Find("k")->IsObject());
  EXPECT_EQ(v->Find("missing"), nullptr);
  // Accessors of the wrong kind give neutral answers.
  EXPECT_EQ(v->Find("n")->AsString(), "");
  EXPECT_FALSE(v->Find("s")->AsBool());
  EXPECT_EQ(v->Find("s")->Find("x"), nullptr);
  EXPECT_TRUE(v->Find("s")->Items().empty());
}

TEST(Value, EncodeIsCompactKeepsLiteralsAndOrder) {
  // Whitespace is dropped on encoding, but number literals, key order and the duplicate "b" are
  // kept as parsed.
  auto v = Parse("{ \"b\" : [ 1.0 , 2e5, -0 ] , \"a\":\"<&>\" , \"b\":null }");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Encode(), R"({"b":[1.0,2e5,-0],"a":"\u003c\u0026\u003e","b":null})");
  // A repeated key: Find answers the last one.
  EXPECT_TRUE(v->Find("b")->IsNull());
  EXPECT_EQ(Parse("\"only\"")->Encode(), R"("only")");
  EXPECT_EQ(Value().Encode(), "null");
  EXPECT_EQ(Value::MakeObject({{"k", Value::MakeNumber("3")}}).Encode(), R"({"k":3})");
}

TEST(Value, ParseErrors) {
  // Offsets count from zero: in "[1 2]" the '2' sits at index 3, and in "tru e" the space sits at
  // index 3.
  const std::pair<std::string_view, const char*> cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"[1 2]", "invalid character '2' at offset 3"},
      {"tru e", "invalid character ' ' at offset 3"},
      {"{\"a\"\x01", "invalid character '\\x01' at offset 4"},
      {"[1] [2]", "invalid character '[' after top-level value"},
  };
  for (const auto& [in, want] : cases) {
    auto v = Parse(in);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_EQ(v.error().Text(), want) << in;
  }
  // Depth is bounded; a moderately deep document still parses.
  EXPECT_FALSE(Parse(std::string(2000, '[') + std::string(2000, ']')).has_value());
  EXPECT_TRUE(Parse(std::string(100, '[') + std::string(100, ']')).has_value());
  // Comments and trailing commas are not JSON.
  EXPECT_FALSE(Parse("[1] // x").has_value());
  EXPECT_FALSE(Parse("[1,]").has_value());
}

}  // namespace
}  // namespace orvane::platform::json
