/*
 * Turns JSON text into a Value tree and back. Parse drives boost::json's basic_parser with
 * TreeBuilder as its handler: each open array or object gets a Frame, pieces of keys, strings and
 * numbers gather in one buffer, and each finished value is added to the innermost frame or, at top
 * level, to result. Numbers are stored as their literal text and converted only when an As*
 * accessor asks. WriteTo walks the tree recursively into a Writer, and Parse turns parser error
 * codes into messages that point at the offending byte.
 */
#include "internal/platform/json/value.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "internal/platform/json/writer.hpp"

namespace orvane::platform::json {

namespace {

namespace bj = boost::json;

// Deep enough for any body this system accepts, shallow enough that the
// recursive walks over a Value cannot exhaust a worker thread's stack.
constexpr size_t kMaxDepth = 512;

// Builds a Value tree straight from the parser's events, keeping each number's
// literal text.
class TreeBuilder {
 public:
  // Setting these limits to the largest size_t lets basic_parser accept objects, arrays, keys and
  // strings of any length; only nesting depth is bounded, through kMaxDepth.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Value result;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    open_.push_back(Frame{true, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    Frame f = std::move(open_.back());
    open_.pop_back();
    add(Value::MakeObject(std::move(f.members)));
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    open_.push_back(Frame{false, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    Frame f = std::move(open_.back());
    open_.pop_back();
    add(Value::MakeArray(std::move(f.items)));
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  // keys_ works as a stack. A key waits there while its value, which may be an object with keys of
  // its own, is built, and add pops it. For {"a":{"b":1}}, keys_ holds "a","b"; 1 pairs with "b",
  // then the finished inner object pairs with "a".
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    keys_.push_back(std::move(buf_));
    // A moved-from string is valid but unspecified, so clearing it makes sure the next key, string
    // or number starts from empty.
    buf_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    add(Value::MakeString(std::move(buf_)));
    buf_.clear();
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  // The converted value from the parser is ignored. Only the text, joined with any earlier parts
  // in buf_, is kept, so "1.0" and "1e3" stay as written.
  bool on_int64(int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }

  bool on_bool(bool b, bj::error_code&) {
    add(Value::MakeBool(b));
    return true;
  }
  bool on_null(bj::error_code&) {
    add(Value());
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  struct Frame {
    bool object;
    std::vector<Value> items;
    std::vector<Value::Member> members;
  };

  bool number(bj::string_view s) {
    buf_.append(s.data(), s.size());
    add(Value::MakeNumber(std::move(buf_)));
    buf_.clear();
    return true;
  }

  // With no open frame, v is the whole document. Otherwise it goes into the innermost frame, and
  // inside an object it pairs with the most recently pushed key.
  void add(Value v) {
    if (open_.empty()) {
      result = std::move(v);
      return;
    }
    Frame& top = open_.back();
    if (top.object) {
      top.members.push_back(Value::Member{std::move(keys_.back()), std::move(v)});
      keys_.pop_back();
    } else {
      top.items.push_back(std::move(v));
    }
  }

  std::vector<Frame> open_;
  std::vector<std::string> keys_;
  std::string buf_;
};

// The offending byte the way a reader wants to see it: 'x', '\'' or '\x01'.
std::string quoteChar(char c) {
  // The cast makes bytes above 0x7F compare as 0x80–0xFF, so byte 0xC3 prints as '\xc3' rather
  // than going through the printable branch.
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

}  // namespace

Value Value::MakeBool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::MakeNumber(std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::MakeString(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::MakeArray(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::MakeObject(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "null";
}

const std::string& Value::AsString() const {
  // Being static, the empty string outlives the call, so the returned reference stays valid for
  // non-string kinds.
  static const std::string kEmpty;
  return kind_ == Kind::String ? text_ : kEmpty;
}

std::string_view Value::NumberText() const {
  return kind_ == Kind::Number ? std::string_view(text_) : std::string_view();
}

std::optional<int64_t> Value::AsInt64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  int64_t v = 0;
  const char* end = text_.data() + text_.size();
  auto [p, ec] = std::from_chars(text_.data(), end, v);
  // from_chars for an integer stops at '.' or 'e', so "1.5" and "1e3" leave p short of end and
  // give nullopt. "9223372036854775808" overflows int64_t and reports an error.
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

std::optional<double> Value::AsDouble() const {
  if (kind_ != Kind::Number) return std::nullopt;
  double v = 0;
  const char* end = text_.data() + text_.size();
  auto [p, ec] = std::from_chars(text_.data(), end, v);
  // Literals beyond double's range, such as 1e400, give nullopt rather than infinity.
  if (ec != std::errc() || p != end || std::isinf(v)) return std::nullopt;
  return v;
}

const Value* Value::Find(std::string_view key) const {
  // The scan runs from the back, so the last of several members with the same key wins.
  // Non-objects have no members and return nullptr.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->Key == key) return &it->Val;
  }
  return nullptr;
}

void Value::WriteTo(Writer& w) const {
  switch (kind_) {
    case Kind::Null: w.Null(); break;
    case Kind::Bool: w.Bool(bool_); break;
    // The literal is emitted unchanged, which relies on MakeNumber having been given valid JSON
    // number text.
    case Kind::Number: w.Raw(text_); break;
    case Kind::String: w.String(text_); break;
    case Kind::Array:
      w.BeginArray();
      for (const auto& v : items_) v.WriteTo(w);
      w.EndArray();
      break;
    case Kind::Object:
      w.BeginObject();
      for (const auto& m : members_) {
        w.Key(m.Key);
        m.Val.WriteTo(w);
      }
      w.EndObject();
      break;
  }
}

std::string Value::Encode() const {
  Writer w;
  WriteTo(w);
  return w.Take();
}

Result<Value> Parse(std::string_view text) {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  bj::basic_parser<TreeBuilder> p(opt);
  bj::error_code ec;
  // With more set to false, the text is treated as the complete input. used is the number of bytes
  // consumed.
  const size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec) {
    // The parser stops after one complete document; only white space may follow.
    size_t rest = used;
    // Only the four JSON white-space bytes are skipped. Anything else left over is reported as the
    // first stray byte.
    while (rest < text.size() && (text[rest] == ' ' || text[rest] == '\t' || text[rest] == '\n' ||
                                  text[rest] == '\r'))
      ++rest;
    if (rest < text.size())
      return Failf("invalid character {} after top-level value", quoteChar(text[rest]));
    return std::move(p.handler().result);
  }

  // Input that stops mid-value, such as "[1,", ends up here.
  if (ec == bj::error::incomplete) return Failf("unexpected end of JSON input");
  if (used < text.size() && ec == bj::error::extra_data)
    return Failf("invalid character {} after top-level value", quoteChar(text[used]));
  if (used < text.size() && ec == bj::error::syntax) {
    size_t at = used;
    // The parser reports a broken literal at its first byte; point at the
    // byte that actually differs.
    for (std::string_view lit : {"true", "false", "null"}) {
      // Only the first literal whose initial letter matches is examined. For "trux", 't','r','u'
      // match, k becomes 3, and the error names 'x' at offset 3. If the text ends before a
      // mismatch, the offset stays at the literal's start.
      if (text[at] != lit[0]) continue;
      size_t k = 0;
      while (k < lit.size() && at + k < text.size() && text[at + k] == lit[k]) ++k;
      if (k < lit.size() && at + k < text.size()) at += k;
      break;
    }
    return Failf("invalid character {} at offset {}", quoteChar(text[at]), at);
  }
  // Any other error uses the library's message, with the count of bytes consumed as the offset.
  return Failf("invalid JSON: {} at offset {}", ec.message(), used);
}

}  // namespace orvane::platform::json
