#pragma once
// A parsed JSON document as plain data, so that code outside this folder can
// look at arbitrary bodies without including the parser library. Numbers keep
// their literal text (an integer member must not silently accept 1.5, and a
// re-encoded document keeps "1.0" as it was).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.hpp"

namespace orvane::platform::json {

class Writer;

// Already-encoded JSON text, e.g. a JSONB column or a detail value built
// elsewhere. Empty text stands for null.
struct RawJSON {
  std::string Text;

  RawJSON() = default;
  explicit RawJSON(std::string text) : Text(std::move(text)) {}
  bool Empty() const { return Text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  struct Member;

  Value() = default;  // null
  static Value MakeBool(bool b);
  // literal must be a valid JSON number ("15", "-0.5", "1e3").
  static Value MakeNumber(std::string literal);
  static Value MakeString(std::string s);
  static Value MakeArray(std::vector<Value> items);
  static Value MakeObject(std::vector<Member> members);

  Kind Type() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }
  // "null", "bool", "number", "string", "array" or "object".
  std::string_view KindName() const;

  // False unless this is true.
  bool AsBool() const { return kind_ == Kind::Bool && bool_; }
  // The text of a string; "" for other kinds.
  const std::string& AsString() const;
  // The literal of a number as written; "" for other kinds.
  std::string_view NumberText() const;
  // A number written as an integer (no fraction, no exponent) that fits.
  std::optional<int64_t> AsInt64() const;
  // Any number within the range of a double.
  std::optional<double> AsDouble() const;

  // Elements of an array; empty for other kinds.
  const std::vector<Value>& Items() const { return items_; }
  // Members of an object in document order, duplicates kept; empty for
  // other kinds.
  const std::vector<Member>& Members() const { return members_; }
  // The member with exactly this key (the last one when repeated, as a
  // decoder that assigns in order would keep); nullptr when absent or when
  // this is not an object.
  const Value* Find(std::string_view key) const;

  // Compact JSON with the API's escaping rules; number literals kept.
  std::string Encode() const;
  void WriteTo(Writer& w) const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;  // string contents or number literal
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Value::Member {
  std::string Key;
  Value Val;
};

// Parses one JSON document (surrounding white space allowed, nothing else
// after it). Errors read like "unexpected end of JSON input" or
// "invalid character 'x' at offset 3".
Result<Value> Parse(std::string_view text);

}  // namespace orvane::platform::json
