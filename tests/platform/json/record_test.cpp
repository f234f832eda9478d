/*
 * Tests for the record layer, which maps Sample, a struct described by the field table
 * kSampleFields, both to JSON and to SQL columns. filled gives every member a distinctive value,
 * and kFilledJSON is its exact encoding; kZeroJSON is the encoding of a default Sample, showing
 * which keys are dropped when empty and which become null. The encoding tests pin key order,
 * escaping, number format and optional handling. The decoding tests pin key matching, null
 * handling and exact error texts. The column tests pin column order, writable columns, text
 * parameters and the parsing of a PostgreSQL text row.
 */
#include "internal/platform/json/record.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/json/sample_record.hpp"

namespace orvane::sample {
namespace {

constexpr int64_t kDec15 = 1797313476;  // 2026-12-15T05:44:36Z

Sample filled() {
  Sample s;
  s.ID = 7;
  s.Name = "<b>Tom & \"Jerry\"</b>\n";
  s.Active = true;
  s.Port = 993;
  s.Score = 0.01;
  s.Note = "n";
  s.Greylist = false;
  s.Flag = true;
  s.MaybeInt = 0;
  s.MaybeBig = 9007199254740993;
  s.MaybeScore = 15.0;
  s.MaybeText = "";
  // 123'456'000 nanoseconds is written as six fractional digits, .123456. SeenAt has no fraction,
  // so none is written.
  s.CreatedAt = Time::Unix(kDec15, 123'456'000);
  s.SeenAt = Time::Unix(kDec15);
  s.Tags = {"a", "b"};
  // This list is set but empty, so it encodes as [], where an unset list would be null.
  s.Changed = std::vector<std::string>{};
  // The raw text keeps 2.50 exactly as written.
  s.Detail = json::RawJSON(R"({"k":[1,2.50]})");
  s.Home = {"Berlin", 10115};
  // Paris has zip 0, so its nested object loses the zip key.
  s.Others = {{"Paris", 0}};
  // Secret is column-only and is absent from kFilledJSON.
  s.Secret = "s3";
  s.Computed = "c";
  // LowerCode and UpperCode use the keys code and Code. Both appear in the JSON and are told apart
  // only by case.
  s.LowerCode = "l";
  s.UpperCode = "U";
  return s;
}

// Keys follow the field table's order, not the sorted order json::Object uses. Secret is missing,
// and greylist appears because its optional is set.
constexpr const char* kFilledJSON =
    R"({"id":7,"name":"\u003cb\u003eTom \u0026 \"Jerry\"\u003c/b\u003e\n","active":true,)"
    R"("port":993,"score":0.01,"note":"n","greylist":false,"flag":true,"maybe_int":0,)"
    R"("maybe_big":9007199254740993,"maybe_score":15,"maybe_text":"",)"
    R"("created_at":"2026-12-15T05:44:36.123456Z","seen_at":"2026-12-15T05:44:36Z",)"
    R"("tags":["a","b"],"changed":[],"detail":{"k":[1,2.50]},"home":{"city":"Berlin","zip":10115},)"
    R"("others":[{"city":"Paris"}],"computed":"c","code":"l","Code":"U"})";

// Compared with kFilledJSON, note, greylist, seen_at and detail are dropped because they are
// empty. Flag, the maybe_ keys and changed are unset optionals without that rule, so they are
// written as null. Tags stays [] because it is a plain list, and home loses its zero zip.
constexpr const char* kZeroJSON =
    R"({"id":0,"name":"","active":false,"port":0,"score":0,"flag":null,"maybe_int":null,)"
    R"("maybe_big":null,"maybe_score":null,"maybe_text":null,"created_at":"0001-01-01T00:00:00Z",)"
    R"("tags":[],"changed":null,"home":{"city":""},"others":[],"computed":"","code":"","Code":""})";

// ---------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------

TEST(RecordEncode, FieldOrderFlagsAndEveryMemberType) {
  EXPECT_EQ(json::Encode(filled()), kFilledJSON);
}

TEST(RecordEncode, ZeroRecordOmitsEmptyAndWritesNullForUnsetOptionals) {
  EXPECT_EQ(json::Encode(Sample{}), kZeroJSON);
  // The explicit-table form gives the same text.
  EXPECT_EQ(json::Encode(Sample{}, kSampleFields), kZeroJSON);
}

// Greylist drops its key while unset, but both false and true are written, so the three states
// stay distinct in JSON.
TEST(RecordEncode, ThreeStateBoolean) {
  Sample s;
  EXPECT_EQ(json::Encode(s).find("greylist"), std::string::npos);
  s.Greylist = false;
  EXPECT_NE(json::Encode(s).find(R"("greylist":false)"), std::string::npos);
  s.Greylist = true;
  EXPECT_NE(json::Encode(s).find(R"("greylist":true)"), std::string::npos);
  // Without OmitEmpty an unset optional is null.
  EXPECT_NE(json::Encode(s).find(R"("flag":null)"), std::string::npos);
}

TEST(RecordEncode, ShortestNumbers) {
  const std::pair<double, const char*> cases[] = {
      {15, "15"},          {0.01, "0.01"},   {-2.5, "-2.5"},  {1e21, "1e+21"},
      {1e20, "100000000000000000000"},        {1e-7, "1e-7"},  {0.000001, "0.000001"},
      {0.1 + 0.2, "0.30000000000000004"},    {123456789.125, "123456789.125"},
  };
  for (const auto& [v, want] : cases) {
    Sample s;
    s.Score = v;
    std::string out = json::Encode(s);
    EXPECT_NE(out.find(std::string(R"("score":)") + want + ","), std::string::npos) << out;
  }
}

// Valid raw text is compacted and its & escaped, while 1.0 stays as written. Text that does not
// parse is written as null, so the surrounding record stays valid JSON.
TEST(RecordEncode, RawJSONIsCompactedAndEscapedOrNullWhenInvalid) {
  Sample s;
  s.Detail = json::RawJSON(R"({"id": 5, "name": "a&b", "n": [1.0, true, null]})");
  EXPECT_NE(json::Encode(s).find(R"("detail":{"id":5,"name":"a\u0026b","n":[1.0,true,null]})"),
            std::string::npos);
  s.Detail = json::RawJSON("{not json");
  EXPECT_NE(json::Encode(s).find(R"("detail":null)"), std::string::npos);
}

// The top-level Encode also takes lists, optionals and plain strings. The second Address has zip 0
// and so has no zip key.
TEST(RecordEncode, ListsOfRecordsAndScalars) {
  std::vector<Address> list = {{"A", 1}, {"B", 0}};
  EXPECT_EQ(json::Encode(list), R"([{"city":"A","zip":1},{"city":"B"}])");
  EXPECT_EQ(json::Encode(std::vector<Address>{}), "[]");
  EXPECT_EQ(json::Encode(std::optional<std::vector<std::string>>{}), "null");
  EXPECT_EQ(json::Encode(std::string("x>y")), R"("x\u003ey")");
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

TEST(RecordDecode, RoundTrip) {
  Sample want = filled();
  want.Secret.clear();  // column-only: never in JSON
  auto got = json::Decode<Sample>(kFilledJSON);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Decoding gives the filled record back, and re-encoding gives the same bytes, so the encoder
  // and decoder agree on every JSON field.
  EXPECT_EQ(*got, want);
  EXPECT_EQ(json::Encode(*got), kFilledJSON);

  auto zero = json::Decode<Sample>(kZeroJSON);
  ASSERT_TRUE(zero.has_value()) << zero.error().Text();
  EXPECT_EQ(*zero, Sample{});
}

// Keys the table does not know are skipped together with their whole value, however deeply nested.
// White space around the object is accepted.
TEST(RecordDecode, AbsentKeysKeepZeroAndUnknownKeysAreIgnored) {
  auto got = json::Decode<Sample>(R"({"name":"x","unknown":{"deep":[1,2]},"zz":null})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  Sample want;
  want.Name = "x";
  EXPECT_EQ(*got, want);
  EXPECT_EQ(*json::Decode<Sample>("{}"), Sample{});
  EXPECT_EQ(*json::Decode<Sample>(" \n{ }\t"), Sample{});
}

// Exact keys are tried first, so Code fills UpperCode. CODE has no exact match and falls to the
// first field whose key equals it ignoring case, which is LowerCode with the key code. NAME and
// Active reach name and active the same way.
TEST(RecordDecode, KeysMatchExactlyFirstThenIgnoringCase) {
  auto got = json::Decode<Sample>(R"({"NAME":"n","Active":true,"Code":"upper","CODE":"folded"})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Name, "n");
  EXPECT_TRUE(got->Active);
  EXPECT_EQ(got->UpperCode, "upper");   // exact key
  EXPECT_EQ(got->LowerCode, "folded");  // first field whose key folds equal
  // A repeated key: the later value wins.
  EXPECT_EQ(json::Decode<Sample>(R"({"name":"a","Name":"b"})")->Name, "b");
}

// For plain members, null leaves the current value in place, as for name, port, created_at and
// home. Optionals are reset, the lists tags and others are emptied, and detail becomes an empty
// RawJSON.
TEST(RecordDecode, NullLeavesPlainMembersAndClearsOptionals) {
  Sample s = filled();
  auto st = json::DecodeInto(
      R"({"name":null,"port":null,"created_at":null,"home":null,"greylist":null,"maybe_text":null,)"
      R"("tags":null,"changed":null,"detail":null,"others":null})",
      s);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  Sample want = filled();
  want.Greylist.reset();
  want.MaybeText.reset();
  want.Tags.clear();
  want.Changed.reset();
  want.Detail = json::RawJSON();
  want.Others.clear();
  EXPECT_EQ(s, want);
}

// Null and absence both leave Greylist unset, which is distinct from false. For Changed, [] gives
// a set empty list and null gives an unset one. A null inside a string list becomes empty text.
TEST(RecordDecode, ThreeStateBooleanAndListDistinction) {
  EXPECT_EQ(json::Decode<Sample>(R"({"greylist":true})")->Greylist, std::optional<bool>(true));
  EXPECT_EQ(json::Decode<Sample>(R"({"greylist":false})")->Greylist, std::optional<bool>(false));
  EXPECT_EQ(json::Decode<Sample>(R"({"greylist":null})")->Greylist, std::nullopt);
  EXPECT_EQ(json::Decode<Sample>("{}")->Greylist, std::nullopt);
  EXPECT_EQ(json::Decode<Sample>(R"({"changed":[]})")->Changed, std::vector<std::string>{});
  EXPECT_EQ(json::Decode<Sample>(R"({"changed":null})")->Changed, std::nullopt);
  EXPECT_EQ(json::Decode<Sample>(R"({"tags":["x",null]})")->Tags, (std::vector<std::string>{"x", ""}));
}

// Integers decode at their exact limits, and -0 into a double gives 0. The +01:00 offset is
// converted, so 06:44:36.5+01:00 equals kDec15 plus half a second. ZIP matches zip ignoring case,
// and a null inside the record list gives a zero Address. Raw text is compacted with < and >
// escaped, while its key order and 1.10 stay as written.
TEST(RecordDecode, NumbersTimesNestedAndRaw) {
  auto got = json::Decode<Sample>(
      R"({"id":-9223372036854775808,"port":-2147483648,"score":1.5e3,"maybe_score":-0,)"
      R"("maybe_big":9223372036854775807,"created_at":"2026-12-15T06:44:36.5+01:00",)"
      R"("home":{"city":"Oslo","ZIP":150},"others":[{"city":"a"},null,{"zip":2}],)"
      R"("detail":{"b": [1.10, "<x>"], "a": {}}})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->ID, INT64_MIN);
  EXPECT_EQ(got->Port, INT32_MIN);
  EXPECT_EQ(got->Score, 1500);
  EXPECT_EQ(got->MaybeScore, std::optional<double>(0));
  EXPECT_EQ(got->MaybeBig, std::optional<int64_t>(INT64_MAX));
  EXPECT_EQ(got->CreatedAt, Time::Unix(kDec15, 500'000'000));
  EXPECT_EQ(got->Home, (Address{"Oslo", 150}));
  EXPECT_EQ(got->Others, (std::vector<Address>{{"a", 0}, {"", 0}, {"", 2}}));
  EXPECT_EQ(got->Detail.Text, R"({"b":[1.10,"\u003cx\u003e"],"a":{}})");
}

// A JSON body paired with the exact error text it must produce.
struct ErrorCase {
  const char* body;
  const char* want;
};

// Errors name the record, the dotted key path such as Sample.home.zip, and the target type, with
// lists written as []string or []Address. A number that does not fit is quoted as written. Any
// fraction or exponent is refused for an integer, even when the value is whole (1.0, 1e2). Values
// one past the int64 or int maximum are refused, and 1e400 overflows float64. Other mismatches
// name only the JSON kind, and a bad time string gets a message of its own.
TEST(RecordDecode, WrongTypesNameRecordKeyAndType) {
  const ErrorCase cases[] = {
      {R"({"active":"yes"})", "json: cannot unmarshal string into field Sample.active of type bool"},
      {R"({"active":1})", "json: cannot unmarshal number into field Sample.active of type bool"},
      {R"({"id":"1"})", "json: cannot unmarshal string into field Sample.id of type int64"},
      {R"({"id":1.5})", "json: cannot unmarshal number 1.5 into field Sample.id of type int64"},
      {R"({"id":1e2})", "json: cannot unmarshal number 1e2 into field Sample.id of type int64"},
      {R"({"id":1.0})", "json: cannot unmarshal number 1.0 into field Sample.id of type int64"},
      {R"({"id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Sample.id of type int64"},
      {R"({"port":2147483648})",
       "json: cannot unmarshal number 2147483648 into field Sample.port of type int"},
      {R"({"maybe_int":0.5})",
       "json: cannot unmarshal number 0.5 into field Sample.maybe_int of type int"},
      {R"({"score":"1"})", "json: cannot unmarshal string into field Sample.score of type float64"},
      {R"({"score":1e400})",
       "json: cannot unmarshal number 1e400 into field Sample.score of type float64"},
      {R"({"name":5})", "json: cannot unmarshal number into field Sample.name of type string"},
      {R"({"name":{}})", "json: cannot unmarshal object into field Sample.name of type string"},
      {R"({"greylist":"true"})", "json: cannot unmarshal string into field Sample.greylist of type bool"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Sample.tags of type []string"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number into field Sample.tags of type string"},
      {R"({"changed":{}})", "json: cannot unmarshal object into field Sample.changed of type []string"},
      {R"({"home":[]})", "json: cannot unmarshal array into field Sample.home of type Address"},
      {R"({"home":{"zip":"x"}})", "json: cannot unmarshal string into field Sample.home.zip of type int"},
      {R"({"others":{}})", "json: cannot unmarshal object into field Sample.others of type []Address"},
      {R"({"others":[{"city":true}]})",
       "json: cannot unmarshal bool into field Sample.others.city of type string"},
      {R"({"created_at":5})", "json: cannot unmarshal number into field Sample.created_at of type time"},
      {R"({"seen_at":"yesterday"})",
       "json: field Sample.seen_at: parsing time \"yesterday\" as RFC 3339: bad date"},
  };
  for (const auto& c : cases) {
    auto got = json::Decode<Sample>(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Text(), c.want) << c.body;
  }
}

// Any top-level value other than an object is refused, null included, and the message names its
// kind.
TEST(RecordDecode, BodyMustBeAnObject) {
  const ErrorCase cases[] = {
      {"[]", "json: cannot unmarshal array into value of type Sample"},
      {R"("x")", "json: cannot unmarshal string into value of type Sample"},
      {"5", "json: cannot unmarshal number into value of type Sample"},
      {"null", "json: cannot unmarshal null into value of type Sample"},
      {"true", "json: cannot unmarshal bool into value of type Sample"},
  };
  for (const auto& c : cases) {
    auto got = json::Decode<Sample>(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Text(), c.want) << c.body;
  }
}

// Syntax errors report either an unexpected end of input or the offending character with its
// zero-based byte offset. In {"name" 1}, for example, the 1 sits at offset 8. A second value after
// the first object is refused.
TEST(RecordDecode, InvalidJSON) {
  const ErrorCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"name":)", "unexpected end of JSON input"},
      {R"({"name":"x")", "unexpected end of JSON input"},
      {R"({"name" 1})", "invalid character '1' at offset 8"},
      {R"({'name':1})", "invalid character '\\'' at offset 1"},
      {R"({"a":1,})", "invalid character '}' at offset 7"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    auto got = json::Decode<Sample>(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Text(), c.want) << c.body;
  }
  // Other parser failures are reported, whatever their wording.
  const std::string tooDeep = std::string(600, '[') + std::string(600, ']');
  for (std::string_view body : {std::string_view("{\"name\":\"\xff\"}"),
                                std::string_view("{\"a\":\"\x01\"}"), std::string_view(tooDeep)}) {
    auto got = json::Decode<Sample>(body);
    EXPECT_FALSE(got.has_value());
  }
}

// DecodeInto starts from the record it is given and overwrites only the fields the body names.
TEST(RecordDecode, DecodeIntoKeepsWhatTheBodyDoesNotMention) {
  Sample s;
  s.Name = "kept";
  s.Port = 25;
  ASSERT_TRUE(json::DecodeInto(R"({"port":587})", s).has_value());
  EXPECT_EQ(s.Name, "kept");
  EXPECT_EQ(s.Port, 587);
  // A failed decode reports the error; the explicit-table form works alike.
  EXPECT_FALSE(json::Decode(R"({"port":"x"})", kSampleFields).has_value());
  EXPECT_EQ(json::Decode(R"({"port":1})", kSampleFields)->Port, 1);
}

// ---------------------------------------------------------------------------
// SQL side
// ---------------------------------------------------------------------------

TEST(RecordColumns, ListsFollowFieldOrder) {
  // Columns follow field order and include secret, which JSON never has. Computed, others and the
  // two code keys have no column. Greylist's column is greylist_override, while its JSON key is
  // greylist.
  const std::vector<std::string> all = {
      "id", "name", "active", "port", "score", "note", "greylist_override", "flag", "maybe_int",
      "maybe_big", "maybe_score", "maybe_text", "created_at", "seen_at", "tags", "changed",
      "detail", "home", "secret"};
  EXPECT_EQ(kSampleFields.Columns(), all);
  std::vector<std::string> writable = all;
  // id and created_at are read but never written, so they are left out of the writable list.
  std::erase(writable, "id");
  std::erase(writable, "created_at");
  EXPECT_EQ(kSampleFields.WritableColumns(), writable);
  EXPECT_EQ(kSampleFields.ColumnList().substr(0, 26), "id, name, active, port, sc");
  const std::string sel = kSampleFields.SelectList();
  // note's empty value is stored as NULL, so the select list wraps it in COALESCE to read NULL
  // back as empty text. Optional columns such as maybe_text are selected bare.
  EXPECT_NE(sel.find("score, COALESCE(note, '') AS note, greylist_override,"), std::string::npos) << sel;
  EXPECT_NE(sel.find(" maybe_text,"), std::string::npos) << sel;  // optional: NULL stays NULL
  // FindColumn maps a column name to its field, whose Key is the JSON key. A field without a
  // column is not found.
  EXPECT_EQ(kSampleFields.FindColumn("greylist_override")->Key(), "greylist");
  EXPECT_EQ(kSampleFields.FindColumn("computed"), nullptr);
}

TEST(RecordColumns, ParamsAsText) {
  // Params gives one text value per writable column, in that order, and at looks a value up by
  // column name.
  auto p = kSampleFields.Params(filled());
  const auto& cols = kSampleFields.WritableColumns();
  ASSERT_EQ(p.size(), cols.size());
  auto at = [&](const std::string& c) {
    return p[std::find(cols.begin(), cols.end(), c) - cols.begin()];
  };
  using O = std::optional<std::string>;
  EXPECT_EQ(at("name"), O("<b>Tom & \"Jerry\"</b>\n"));
  EXPECT_EQ(at("active"), O("true"));
  EXPECT_EQ(at("port"), O("993"));
  EXPECT_EQ(at("score"), O("0.01"));
  EXPECT_EQ(at("note"), O("n"));
  EXPECT_EQ(at("greylist_override"), O("false"));
  EXPECT_EQ(at("maybe_int"), O("0"));
  EXPECT_EQ(at("maybe_big"), O("9007199254740993"));
  EXPECT_EQ(at("maybe_text"), O(""));  // set to "": stored as "", not NULL
  EXPECT_EQ(at("seen_at"), O("2026-12-15T05:44:36Z"));
  // Lists use PostgreSQL array literal text, so an empty set list is {}.
  EXPECT_EQ(at("tags"), O(R"({"a","b"})"));
  EXPECT_EQ(at("changed"), O("{}"));
  // Raw JSON and nested records are stored as their JSON text.
  EXPECT_EQ(at("detail"), O(R"({"k":[1,2.50]})"));
  EXPECT_EQ(at("home"), O(R"({"city":"Berlin","zip":10115})"));
  EXPECT_EQ(at("secret"), O("s3"));

  // For a default record, note is NULL because it is empty, and unset optionals and empty raw JSON
  // are NULL too. The plain name is sent as empty text.
  auto z = kSampleFields.Params(Sample{});
  auto zat = [&](const std::string& c) {
    return z[std::find(cols.begin(), cols.end(), c) - cols.begin()];
  };
  EXPECT_EQ(zat("note"), std::nullopt);  // NullWhenEmpty
  EXPECT_EQ(zat("name"), O(""));
  EXPECT_EQ(zat("greylist_override"), std::nullopt);
  EXPECT_EQ(zat("maybe_text"), std::nullopt);
  EXPECT_EQ(zat("detail"), std::nullopt);
  EXPECT_EQ(zat("changed"), std::nullopt);
  EXPECT_EQ(zat("seen_at"), std::nullopt);
}

TEST(RecordColumns, ScanPostgresTextRow) {
  using V = std::optional<std::string_view>;
  // One text value per column, in Columns order, in PostgreSQL's text form: booleans as t and f,
  // NaN for a double, timestamps with a space and an offset, and an array literal with quoting,
  // NULL and backslash escapes.
  const std::vector<V> row = {
      "42", "example.org", "t", "2525", "7.5", std::nullopt, "f", std::nullopt, "-3",
      "12345678901", "NaN", std::nullopt, "2026-12-15 05:44:36.123456+00",
      "2026-12-15 11:14:36+05:30", R"({a,"b c",NULL,"q\"x","back\\slash"})", "{}",
      R"({"k": 1})", R"({"city": "Rome", "zip": 118})", "hidden"};
  // Note and Flag are set first to show that a NULL column overwrites them: note reads back empty
  // and flag becomes unset.
  Sample s;
  s.Note = "old";
  s.Flag = true;
  auto st = kSampleFields.Scan(s, row);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(s.ID, 42);
  EXPECT_EQ(s.Name, "example.org");
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.Port, 2525);
  EXPECT_EQ(s.Score, 7.5);
  EXPECT_EQ(s.Note, "");  // NULL reads back as empty text
  EXPECT_EQ(s.Greylist, std::optional<bool>(false));
  EXPECT_EQ(s.Flag, std::nullopt);
  EXPECT_EQ(s.MaybeInt, std::optional<int>(-3));
  EXPECT_EQ(s.MaybeBig, std::optional<int64_t>(12345678901));
  ASSERT_TRUE(s.MaybeScore.has_value());
  EXPECT_TRUE(std::isnan(*s.MaybeScore));
  EXPECT_EQ(s.MaybeText, std::nullopt);
  EXPECT_EQ(s.CreatedAt, Time::Unix(kDec15, 123'456'000));
  // With the +05:30 offset, 11:14:36 local time is 05:44:36 UTC, which equals kDec15.
  EXPECT_EQ(s.SeenAt, std::optional<Time>(Time::Unix(kDec15)));
  // The array holds an unquoted a, a quoted b c keeping its space, NULL read as empty text, and an
  // escaped quote and backslash.
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b c", "", "q\"x", "back\\slash"}));
  EXPECT_EQ(s.Changed, std::vector<std::string>{});
  EXPECT_EQ(s.Detail.Text, R"({"k": 1})");
  EXPECT_EQ(s.Home, (Address{"Rome", 118}));
  EXPECT_EQ(s.Secret, "hidden");
}

TEST(RecordColumns, ParamsScanRoundTrip) {
  // What a repository writes and reads back (writable columns only).
  Sample in = filled();
  // Builds a full row in Columns order. Writable columns take their parameter, while id and
  // created_at take fixed texts that match filled.
  auto params = kSampleFields.Params(in);
  std::vector<std::optional<std::string_view>> row;
  for (const auto& col : kSampleFields.Columns()) {
    auto& w = kSampleFields.WritableColumns();
    auto it = std::find(w.begin(), w.end(), col);
    if (it == w.end()) {
      row.push_back(col == "id" ? std::optional<std::string_view>("7")
                                : std::optional<std::string_view>("2026-12-15 05:44:36.123456+00"));
    } else {
      const auto& p = params[it - w.begin()];
      row.push_back(p ? std::optional<std::string_view>(*p) : std::nullopt);
    }
  }
  Sample out;
  ASSERT_TRUE(kSampleFields.Scan(out, row).has_value());
  // Only columns pass through the row, so members without a column come back empty.
  Sample want = in;
  want.Others.clear();     // not a column
  want.Computed.clear();   // not a column
  want.LowerCode.clear();
  want.UpperCode.clear();
  EXPECT_EQ(out, want);
}

// An all-NULL row first scans to a default record. Each bad case then puts one unparsable text
// into a single column: active given yes, port too large or with trailing letters, id empty, score
// with a comma, created_at as a word, tags nested, missing braces or unterminated, and home given
// an array.
TEST(RecordColumns, ScanErrors) {
  using V = std::optional<std::string_view>;
  std::vector<V> row(kSampleFields.Columns().size(), std::nullopt);
  Sample s;
  ASSERT_TRUE(kSampleFields.Scan(s, row).has_value());
  EXPECT_EQ(s, Sample{});

  const std::pair<size_t, const char*> bad[] = {
      {2, "yes"}, {3, "99999999999"}, {3, "12x"}, {0, ""}, {4, "1,5"}, {12, "tomorrow"},
      {14, "{a,{b}}"}, {14, "a,b"}, {14, R"({"unterminated})"}, {17, "[1]"},
  };
  for (const auto& [idx, text] : bad) {
    std::vector<V> r(row.size(), std::nullopt);
    r[idx] = text;
    Sample t;
    EXPECT_FALSE(kSampleFields.Scan(t, r).has_value()) << idx << " " << text;
  }
  std::vector<V> r(row.size(), std::nullopt);
  r[2] = "yes";
  EXPECT_EQ(kSampleFields.Scan(s, r).error().Text(), "scan active: invalid boolean \"yes\"");
  // A row whose length differs from the column count is refused, and the error names both counts.
  EXPECT_EQ(kSampleFields.Scan(s, std::vector<V>(3)).error().Text(), "scan Sample: 3 values for 19 columns");
}

}  // namespace
}  // namespace orvane::sample
