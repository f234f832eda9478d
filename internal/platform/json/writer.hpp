#pragma once
// A small streaming JSON writer with the API's output rules: "<", ">" and "&"
// escaped as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8
// replaced by U+FFFD, numbers in their shortest round-trip form. It only
// appends text; callers decide key order (records: field order; ad-hoc
// objects: sorted keys).
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::platform::json {

// Appends s as a JSON string literal (with quotes) to out.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quoted(std::string_view s);
// Shortest text that reads back as the same double ("15", "0.01", "1e+21").
// NaN and infinities have no JSON form; they are written as null.
std::string FormatNumber(double v);

// Indents JSON text with two spaces per level (white space outside strings
// is dropped first); empty objects and arrays stay "{}" and "[]". The files
// written for people to read (setup.json, cluster.json) use this form.
std::string Indent(std::string_view json);

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  // A key already quoted and followed by its colon (field tables keep theirs).
  Writer& RawKey(std::string_view keyJSON);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Inserts already-encoded JSON as one value.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // Room for n bytes of output, so that a large document grows in one step.
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  void sep();
  std::string out_;
  bool needComma_ = false;
};

}  // namespace orvane::platform::json
