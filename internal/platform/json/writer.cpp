/*
 * Serialises values into JSON text by appending to a caller's string. AppendQuoted escapes
 * strings, FormatNumber renders doubles, and Writer strings these together, using one flag to
 * decide whether the next value needs a leading comma. Indent then re-lays finished compact JSON
 * at two spaces per level in one scan, tracking only the depth and whether it is inside a string
 * literal. Writer does not check that begin and end calls pair up or that keys alternate with
 * values; the caller must keep that order.
 */
#include "internal/platform/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "internal/platform/text.hpp"

namespace orvane::platform::json {

namespace {

// Lowercase hex digits, indexed by a 4-bit nibble.
const char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
  out += "\\u00";
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

// Bytes copied as they are: printable ASCII other than '"', '\\', '<', '>'
// and '&'. Everything else takes the slow path below.
constexpr auto kPlain = [] {
  // Built at compile time with every entry starting false, so bytes below 0x20 and all bytes from
  // 0x80 up are never copied directly.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // The common case: a run of plain bytes, appended at once.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // Stopping here avoids reading s[i] past the end when the string finishes with a plain run.
      if (i == s.size()) break;
    }
    // Here s[i] is not plain: it is either an ASCII byte that needs an escape or the first byte of
    // a multi-byte sequence.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendU(out, c);  // '<', '>', '&' and the other control characters
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two code points are written as escapes; every other well-formed sequence is copied
    // byte for byte.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quoted(std::string_view s) {
  std::string out;
  // Two extra bytes for the quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatNumber(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  // Negative zero keeps its sign: -0.0 gives "-0" and 0.0 gives "0".
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Same switch-over points as the usual JSON encoders: plain decimal for
  // 1e-6 <= |v| < 1e21, exponent form outside.
  double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  // For example, 1e-7 and 1e21 take the exponent form, while 0.000001 and 1e20 go through the
  // fixed branch as plain decimals.
  if (a < 1e-6 || a >= 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Like the common JSON encoders: "1e-07" becomes "1e-7"; "1e+21" stays.
    size_t n = s.size();
    // Only a single leading zero of a negative exponent is removed: "1e-07" becomes "1e-7", while
    // "1e-100" and "1e+21" are kept.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // Without a precision, to_chars gives the shortest digits that read back as v, so 0.1 becomes
  // "0.1" and 15.0 becomes "15".
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// needComma_ is true right after a complete value or a closed container, and false after an
// opening bracket or a key, so commas go only between siblings.
void Writer::sep() {
  if (needComma_) out_.push_back(',');
}

Writer& Writer::BeginObject() { sep(); out_.push_back('{'); needComma_ = false; return *this; }
Writer& Writer::EndObject() { out_.push_back('}'); needComma_ = true; return *this; }
Writer& Writer::BeginArray() { sep(); out_.push_back('['); needComma_ = false; return *this; }
Writer& Writer::EndArray() { out_.push_back(']'); needComma_ = true; return *this; }

// Leaves needComma_ false so the value after the key gets no comma: inside an object,
// Key("a").Int(1) followed by Key("b").Int(2) gives {"a":1,"b":2}.
Writer& Writer::Key(std::string_view k) {
  sep();
  AppendQuoted(out_, k);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

// keyJSON is appended unchecked and must already hold its quotes and colon.
Writer& Writer::RawKey(std::string_view keyJSON) {
  sep();
  out_.append(keyJSON);
  needComma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) { sep(); AppendQuoted(out_, s); needComma_ = true; return *this; }
namespace {

template <typename I>
void appendInt(std::string& out, I v) {
  // 24 bytes hold any 64-bit integer, which needs at most 20 digits plus a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

Writer& Writer::Int(int64_t v) { sep(); appendInt(out_, v); needComma_ = true; return *this; }
Writer& Writer::Uint(uint64_t v) { sep(); appendInt(out_, v); needComma_ = true; return *this; }
Writer& Writer::Double(double v) { sep(); out_ += FormatNumber(v); needComma_ = true; return *this; }
Writer& Writer::Bool(bool v) { sep(); out_ += v ? "true" : "false"; needComma_ = true; return *this; }
Writer& Writer::Null() { sep(); out_ += "null"; needComma_ = true; return *this; }
// json is appended unchecked and counts as one finished value when deciding commas.
Writer& Writer::Raw(std::string_view json) { sep(); out_.append(json); needComma_ = true; return *this; }

}  // namespace orvane::platform::json

namespace orvane::platform::json {

std::string Indent(std::string_view json) {
  std::string out;
  out.reserve(json.size() * 2);
  int depth = 0;
  bool inString = false, escaped = false;
  // Starts a new line indented two spaces for each level of the current depth.
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // The next character that is not white space, or '\0' at the end.
  auto peek = [&](size_t i) {
    while (i < json.size() && isSpace(json[i])) ++i;
    return std::pair<size_t, char>{i, i < json.size() ? json[i] : '\0'};
  };
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    // Inside a string every byte is copied; the escaped flag keeps a backslash-escaped quote, as
    // in "a\"b", from closing the string.
    if (inString) {
      out.push_back(c);
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        out.push_back(c);
        // An opening bracket whose next non-space character closes it is written as "{}" or "[]";
        // i jumps to the closing bracket, and the loop's increment then steps past it.
        auto [j, next] = peek(i + 1);
        if (next == '}' || next == ']') {
          out.push_back(next);
          i = j;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        // Depth drops before the newline so the closing bracket lines up with the line that opened
        // it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        // White space outside strings is dropped because all layout comes from the newlines above;
        // numbers, true, false and null pass through unchanged.
        if (!isSpace(c)) out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvane::platform::json
