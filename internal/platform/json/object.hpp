#pragma once
// Objects built ad hoc (handler answers that are maps, not records). Their
// keys are written in sorted byte order, whatever order they were added in:
//
//   json::Object{{"status", "ok"}, {"version", v}}.Encode()
//     -> {"status":"ok","version":"0.1.0"}
//   json::Object{{"config", cfg}, {"postfix_changed", changed}, {"postfix_reload", false}}
//
// Values: strings, integers, doubles, bools, nullptr (null), RawJSON,
// nested Objects, and anything the record codec encodes (records, lists of
// records, std::vector<std::string>, std::optional<...>, Time).
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/json/record.hpp"
#include "internal/platform/json/writer.hpp"

namespace orvane::platform::json {

class Object {
 public:
  // One value, encoded when it is built.
  class Val {
   public:
    Val(std::nullptr_t) : text_("null") {}                 // NOLINT: implicit on purpose
    Val(const char* s) : text_(Quoted(s)) {}                // NOLINT
    Val(std::string_view s) : text_(Quoted(s)) {}           // NOLINT
    Val(bool b) : text_(b ? "true" : "false") {}            // NOLINT
    Val(double d) : text_(FormatNumber(d)) {}               // NOLINT
    template <typename I>
      requires(std::integral<I> && !std::same_as<I, bool>)
    Val(I i) : text_(std::to_string(i)) {}                  // NOLINT
    template <typename M>
      requires(!std::is_arithmetic_v<M> && Encodable<M>)
    Val(const M& v) : text_(json::Encode(v)) {}             // NOLINT
    Val(const Object& o) : text_(o.Encode()) {}             // NOLINT
    Val(const std::vector<Object>& list);                   // NOLINT

    const std::string& Text() const { return text_; }

   private:
    std::string text_;
  };

  Object() = default;
  Object(std::initializer_list<std::pair<std::string, Val>> members) {
    for (const auto& [k, v] : members) members_.insert_or_assign(k, v.Text());
  }

  // Adds or replaces a member.
  Object& Set(std::string key, const Val& v) {
    members_.insert_or_assign(std::move(key), v.Text());
    return *this;
  }
  bool Has(std::string_view key) const { return members_.find(std::string(key)) != members_.end(); }
  size_t Size() const { return members_.size(); }

  void WriteTo(Writer& w) const {
    w.BeginObject();
    for (const auto& [k, v] : members_) {
      w.Key(k);
      w.Raw(v);
    }
    w.EndObject();
  }
  std::string Encode() const {
    Writer w;
    WriteTo(w);
    return w.Take();
  }

 private:
  std::map<std::string, std::string> members_;  // key -> encoded value
};

inline Object::Val::Val(const std::vector<Object>& list) {
  Writer w;
  w.BeginArray();
  for (const auto& o : list) o.WriteTo(w);
  w.EndArray();
  text_ = w.Take();
}

inline std::string Encode(const Object& o) { return o.Encode(); }

}  // namespace orvane::platform::json
