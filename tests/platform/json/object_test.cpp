/*
 * Tests for json::Object, a set of key and value pairs that encodes as a JSON object with its keys
 * sorted by byte value. The cases check how each kind of member encodes: text, integers at their
 * limits, doubles, booleans, null, raw JSON, lists, optionals, times, records and nested objects.
 * They also check that a later value for the same key replaces the earlier one, and that a whole
 * Sample record can sit inside an object as one value.
 */
#include "internal/platform/json/object.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/json/sample_record.hpp"

namespace orvane::sample {
namespace {

TEST(Object, KeysAreSortedWhateverTheInsertionOrder) {
  std::string v = "0.1.0";
  // The keys are given in reverse order and still come out sorted.
  EXPECT_EQ(json::Object({{"version", v}, {"status", "ok"}}).Encode(),
            R"({"status":"ok","version":"0.1.0"})");
  // Byte order: upper case before lower case, "_" between them, prefixes first.
  EXPECT_EQ(json::Object({{"b", 1}, {"a_b", 2}, {"a", 3}, {"B", 4}, {"ab", 5}}).Encode(),
            R"({"B":4,"a":3,"a_b":2,"ab":5,"b":1})");
  EXPECT_EQ(json::Object{}.Encode(), "{}");
}

TEST(Object, ValueKinds) {
  const int64_t big = INT64_MAX;
  const uint64_t ubig = UINT64_MAX;
  json::Object o{
      {"str", std::string("a<b")},
      {"cstr", "x&y"},
      {"view", std::string_view("v")},
      {"int", 3},
      {"i64", big},
      {"u64", ubig},
      {"dbl", 0.01},
      {"whole", 15.0},
      {"yes", true},
      {"no", false},
      {"nil", nullptr},
      {"raw", json::RawJSON(R"({"x": [1, 2]})")},
      {"rawnull", json::RawJSON()},
      {"list", std::vector<std::string>{"a"}},
      {"unset", std::optional<std::vector<std::string>>{}},
      {"empty", std::optional<std::vector<std::string>>{std::vector<std::string>{}}},
      {"opt", std::optional<bool>(false)},
      {"when", Time::Unix(1797313476, 5'000'000)},
      {"rec", Address{"Oslo", 1}},
      {"recs", std::vector<Address>{{"A", 0}}},
      {"nested", json::Object{{"z", 1}, {"y", json::Object{}}}},
      {"objs", std::vector<json::Object>{json::Object{{"k", "v"}}, json::Object{}}},
  };
  EXPECT_EQ(o.Encode(),
            R"({"cstr":"x\u0026y","dbl":0.01,"empty":[],"i64":9223372036854775807,"int":3,)"
            R"("list":["a"],"nested":{"y":{},"z":1},"nil":null,"no":false,)"
            R"("objs":[{"k":"v"},{}],"opt":false,"raw":{"x":[1,2]},"rawnull":null,)"
            R"("rec":{"city":"Oslo","zip":1},"recs":[{"city":"A"}],"str":"a\u003cb",)"
            R"("u64":18446744073709551615,"unset":null,"view":"v",)"
            R"("when":"2026-12-15T05:44:36.005Z","whole":15,"yes":true})");
}

// Repeated keys in the initializer keep the last value. Set returns the object so calls chain, and
// Size counts distinct keys.
TEST(Object, SetReplacesAndLaterDuplicatesWin) {
  json::Object o{{"a", 1}, {"a", 2}};
  EXPECT_EQ(o.Encode(), R"({"a":2})");
  o.Set("a", "x").Set("b", nullptr);
  EXPECT_TRUE(o.Has("b"));
  EXPECT_FALSE(o.Has("c"));
  EXPECT_EQ(o.Size(), 2u);
  EXPECT_EQ(json::Encode(o), R"({"a":"x","b":null})");
}

TEST(Object, AnswerWithRecordAndLists) {
  // The shape of a settings-update answer: a stored record plus change lists.
  Sample stored;
  stored.Name = "n";
  std::optional<std::vector<std::string>> changed = std::vector<std::string>{"actions.conf"};
  std::string out = json::Object{{"rspamd_reload", false},
                                 {"rspamd_changed", changed},
                                 {"postfix_changed", std::optional<std::vector<std::string>>{}},
                                 {"config", stored}}
                        .Encode();
  // The first 26 characters show that config is the first key: it sorts before the postfix and
  // rspamd keys, whatever their insertion order.
  EXPECT_EQ(out.substr(0, 26), R"({"config":{"id":0,"name":")");
  EXPECT_NE(out.find(R"(},"postfix_changed":null,"rspamd_changed":["actions.conf"],"rspamd_reload":false})"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace orvane::sample
