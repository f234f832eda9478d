#include <gtest/gtest.h>

#include <string>

#include "internal/platform/json/writer.hpp"

namespace orvane::platform::json {
namespace {

TEST(JSONIndent, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"5", "5"},
      {R"({"a":1})", "{\n  \"a\": 1\n}"},
      {R"({"a":[],"b":{},"c":null})", "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": null\n}"},
      {R"([{"x":[1,2]}])", "[\n  {\n    \"x\": [\n      1,\n      2\n    ]\n  }\n]"},
      // Structural characters and escapes inside strings are left alone.
      {R"({"k,{:":"a\"b[],:{}\\"})", "{\n  \"k,{:\": \"a\\\"b[],:{}\\\\\"\n}"},
      // White space outside strings is dropped first, also inside "{ }".
      {" {\n\t\"a\" : [ 1 , { } ] ,\"s\":\" x \"}\n", "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"s\": \" x \"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Indent(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvane::platform::json
