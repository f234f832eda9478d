/*
 * Checks the numeric id helpers and the tolerant base64 decoder. `serveID` routes a request
 * through a one-route engine, so the id parsers read a real `:id` path parameter, and it checks
 * that each refusal is the shared 400 "invalid id" answer.
 */
#include <gtest/gtest.h>

#include "internal/handlers/encoding.hpp"
#include "internal/handlers/ids.hpp"

namespace orvane::handlers {
namespace {

// Accepts an optional sign, leading zeros and the full int64 range. One past `INT64_MAX`,
// surrounding spaces, decimals and hex are refused.
TEST(ParseInt64, Table) {
  struct Case { std::string_view in; std::optional<int64_t> want; };
  const Case cases[] = {
      {"1", 1}, {"42", 42}, {"+7", 7}, {"-3", -3}, {"0", 0}, {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
      {"1a", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"+-1", std::nullopt}, {"1.0", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.in), c.want) << c.in;
}


// `mode` picks the parser: 0 is `parseID`, 1 is `parseIDParam`, and any other value is
// `parsePortalID`, whose failure is mapped to `invalidID()`. `got` stays empty exactly when the
// parser refused.
std::optional<int64_t> serveID(std::string_view id, int mode) {
  http::Engine e;
  std::optional<int64_t> got;
  e.GET("/x/:id", [&](http::Request& r) {
    if (mode == 0) {
      auto v = parseID(r);
      if (!v) return v.error();
      got = *v;
    } else if (mode == 1) {
      auto v = parseIDParam(r);
      if (!v) return v.error();
      got = *v;
    } else {
      int64_t v = 0;
      if (!parsePortalID(r, v)) return invalidID();
      got = v;
    }
    // A 204 marks that the parser accepted the id.
    return http::Response::Empty(204);
  });
  http::Request req("GET", "/x/" + std::string(id));
  auto res = e.Serve(req);
  if (!got) {
    EXPECT_EQ(res.Status, 400);
    EXPECT_EQ(res.Body, R"({"error":"invalid id"})");
  }
  return got;
}

// `parseID` refuses zero and negatives as well as non-numbers.
TEST(ParseID, PositiveOnly) {
  EXPECT_EQ(serveID("5", 0), 5);
  EXPECT_EQ(serveID("0", 0), std::nullopt);
  EXPECT_EQ(serveID("-3", 0), std::nullopt);
  EXPECT_EQ(serveID("abc", 0), std::nullopt);
}

// `parseIDParam` and `parsePortalID` accept zero and negative values.
TEST(ParseIDParam, AnyInteger) {
  EXPECT_EQ(serveID("0", 1), 0);
  EXPECT_EQ(serveID("-3", 1), -3);
  EXPECT_EQ(serveID("abc", 1), std::nullopt);
  EXPECT_EQ(serveID("0", 2), 0);
  EXPECT_EQ(serveID("-9", 2), -9);
  EXPECT_EQ(serveID("x", 2), std::nullopt);
}

// Each failure must carry the text "not base64" and match `kNotBase64`, so callers can test the
// error by kind.
TEST(Base64DecodeTolerant, StdThenURL) {
  struct Case { std::string_view in; std::optional<std::string> want; };
  const Case cases[] = {
      {"aGVsbG8=", "hello"},          // standard, padded
      {"aGVsbG8", "hello"},           // URL-safe alphabet accepts unpadded
      {"-_8", "\xfb\xff"},            // URL-only characters
      {"+/8=", "\xfb\xff"},           // standard-only characters
      {"", ""},
      {"aGVs\r\nbG8=", "hello"},      // line breaks are skipped
      {"not base64!", std::nullopt},
      {"+/8", std::nullopt},          // std chars without padding: neither decoder
      {"-_8=", std::nullopt},         // URL chars with padding: neither decoder
  };
  for (const auto& c : cases) {
    auto got = base64DecodeTolerant(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), "not base64");
      EXPECT_TRUE(got.error().Is(kNotBase64));
    }
  }
}

}  // namespace
}  // namespace orvane::handlers
