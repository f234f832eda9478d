/*
 * Implements the non-template half of the record codec: error texts naming the record and field
 * path, decoding of JSON scalars, times and string lists into members, and the PostgreSQL text
 * forms that the Codec ToText and FromText functions use for columns. Each decoder checks the JSON
 * kind first and assigns out only after every check passes, so a failing value leaves the member
 * as it was. The text parsers accept only exact whole-string forms and report the offending text
 * quoted.
 */
#include "internal/platform/json/record.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace orvane::platform::json::detail {

Error typeError(const Where& at, const Value& got, std::string_view type, bool withLiteral) {
  std::string what(got.KindName());
  // Only numbers carry their literal; at the top level, where the path is empty, the record and
  // field are left out and only the type is named.
  if (withLiteral && got.IsNumber()) {
    what += ' ';
    what += got.NumberText();
  }
  if (at.Path.empty())
    return Error(fmt::format("json: cannot unmarshal {} into value of type {}", what, type));
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what, at.Record,
                           at.Path, type));
}

Error fieldError(const Where& at, const Error& inner) {
  // Used for values of the right kind whose content fails, such as a string that is not a valid
  // time.
  return inner.Wrap(fmt::format("json: field {}.{}", at.Record, at.Path));
}

// Only A to Z are folded; all other bytes, including those of UTF-8 sequences, pass through
// unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Status decodeBool(bool& out, const Value& in, const Where& at) {
  if (!in.IsBool()) return Fail(typeError(at, in, "bool"));
  out = in.AsBool();
  return Ok();
}

Status decodeInt64(int64_t& out, const Value& in, const Where& at) {
  if (!in.IsNumber()) return Fail(typeError(at, in, "int64"));
  auto v = in.AsInt64();
  // A number that AsInt64 does not yield gets an error that quotes its text.
  if (!v) return Fail(typeError(at, in, "int64", true));
  out = *v;
  return Ok();
}

Status decodeInt(int& out, const Value& in, const Where& at) {
  if (!in.IsNumber()) return Fail(typeError(at, in, "int"));
  auto v = in.AsInt64();
  // With a 32-bit int, 3000000000 fits int64 but exceeds 2147483647, so it fails with its literal
  // shown.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    return Fail(typeError(at, in, "int", true));
  out = static_cast<int>(*v);
  return Ok();
}

Status decodeDouble(double& out, const Value& in, const Where& at) {
  if (!in.IsNumber()) return Fail(typeError(at, in, "float64"));
  auto v = in.AsDouble();
  if (!v) return Fail(typeError(at, in, "float64", true));
  out = *v;
  return Ok();
}

Status decodeString(std::string& out, const Value& in, const Where& at) {
  if (!in.IsString()) return Fail(typeError(at, in, "string"));
  out = in.AsString();
  return Ok();
}

Status decodeTime(Time& out, const Value& in, const Where& at) {
  if (!in.IsString()) return Fail(typeError(at, in, "time"));
  auto t = ParseRFC3339(in.AsString());
  // A string that is not RFC 3339 gives a field error wrapping the parse error, not a type error.
  if (!t) return Fail(fieldError(at, t.error()));
  out = *t;
  return Ok();
}

Status decodeStrings(std::vector<std::string>& out, const Value& in, const Where& at) {
  if (!in.IsArray()) return Fail(typeError(at, in, "[]string"));
  std::vector<std::string> items;
  items.reserve(in.Items().size());
  for (const auto& item : in.Items()) {
    // A null element becomes an empty string instead of failing the array.
    if (item.IsNull()) {
      items.emplace_back();
      continue;
    }
    if (!item.IsString()) return Fail(typeError(at, item, "string"));
    items.push_back(item.AsString());
  }
  out = std::move(items);
  return Ok();
}

void writeRaw(Writer& w, const RawJSON& raw) {
  if (raw.Empty()) {
    w.Null();
    return;
  }
  // Re-encoded so that stored text (e.g. JSONB output with its blanks) comes
  // out compact and with our escaping. Text that is not JSON would corrupt
  // the whole document, so it is written as null instead.
  auto v = Parse(raw.Text);
  if (!v) {
    w.Null();
    return;
  }
  v->WriteTo(w);
}

std::string boolText(bool v) { return v ? "true" : "false"; }

std::string doubleText(double v) {
  // NaN and Infinity use PostgreSQL's float spellings, which parseDoubleText reads back.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  return FormatNumber(v);
}

// Every element is quoted, with quotes and backslashes escaped; e.g. {"a b", "x\"y"} becomes {"a
// b","x\"y"}, and an empty element is written as "", not NULL.
std::string arrayText(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Status parseBoolText(bool& out, std::string_view s) {
  // Accepts PostgreSQL's t and f output and the words true and false; anything else, such as "1",
  // fails.
  if (s == "t" || s == "true") {
    out = true;
    return Ok();
  }
  if (s == "f" || s == "false") {
    out = false;
    return Ok();
  }
  return Failf("invalid boolean {}", Quote(s));
}

Status parseInt64Text(int64_t& out, std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must consume the whole text, so "12abc" fails; overflow sets an error code, and
  // empty text is rejected explicitly.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return Failf("invalid integer {}", Quote(s));
  out = v;
  return Ok();
}

Status parseIntText(int& out, std::string_view s) {
  int64_t v = 0;
  if (auto st = parseInt64Text(v, s); !st) return st;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return Failf("integer {} out of range", Quote(s));
  out = static_cast<int>(v);
  return Ok();
}

Status parseDoubleText(double& out, std::string_view s) {
  // The spellings that doubleText writes are matched before from_chars is tried.
  if (s == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return Ok();
  }
  if (s == "Infinity" || s == "-Infinity") {
    out = s[0] == '-' ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    return Ok();
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return Failf("invalid number {}", Quote(s));
  out = v;
  return Ok();
}

Status parseTimeText(Time& out, std::string_view s) {
  auto t = ParsePostgresTimestamp(s);
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

// One-dimensional text[] output: {a,"b c","with \"quote\"",NULL}. NULL
// elements become empty strings.
Status parseArrayText(std::vector<std::string>& out, std::string_view s) {
  auto bad = [&] { return Failf("invalid array {}", Quote(s)); };
  // The text must be wrapped in braces; "{}" yields an empty list.
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad();
  std::vector<std::string> items;
  const std::string_view body = s.substr(1, s.size() - 2);
  if (body.empty()) {
    out.clear();
    return Ok();
  }
  size_t i = 0;
  while (true) {
    std::string item;
    // In a quoted element a backslash takes the next character literally, and the element ends at
    // the first unescaped quote.
    if (i < body.size() && body[i] == '"') {
      ++i;
      bool closed = false;
      while (i < body.size()) {
        char c = body[i++];
        if (c == '\\') {
          if (i >= body.size()) return bad();
          item += body[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          item += c;
        }
      }
      if (!closed) return bad();
    } else {
      size_t start = i;
      while (i < body.size() && body[i] != ',') {
        // An unquoted element may not contain braces or quotes, so nested arrays are rejected.
        if (body[i] == '{' || body[i] == '}' || body[i] == '"') return bad();
        if (body[i] == '\\') {
          if (++i >= body.size()) return bad();
        }
        item += body[i++];
      }
      // An empty unquoted element fails, so "{a,,b}" and a trailing comma in "{a,}" are both
      // invalid.
      if (i == start) return bad();
      // Only an unquoted NULL becomes an empty string; a quoted "NULL" keeps its text. E.g. {a,"b
      // c",NULL} gives ["a", "b c", ""].
      if (item == "NULL") item.clear();
    }
    items.push_back(std::move(item));
    if (i == body.size()) break;
    // After each element there must be a comma or the end of the body.
    if (body[i] != ',') return bad();
    ++i;
  }
  out = std::move(items);
  return Ok();
}

}  // namespace orvane::platform::json::detail
