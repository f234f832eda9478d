#pragma once
// The record codec. Each record type has one field table: JSON key, member,
// column name and flags per field, in the record's order. The table drives
// JSON encoding and decoding and gives a repository its column lists and
// per-column text conversions, so a record's fields are written down once.
//
//   struct Domain { int64_t ID = 0; std::string MXTarget; std::optional<bool> Greylisting; ... };
//   inline const auto kDomainFields = json::Table<Domain>{"Domain", {
//       {"id", &Domain::ID, "id", json::ReadOnly},
//       {"mx_target", &Domain::MXTarget, "mx_target", json::OmitEmpty | json::NullWhenEmpty},
//       {"greylisting_enabled", &Domain::Greylisting, "greylisting_enabled_override", json::OmitEmpty},
//   }};
//   // Lets Encode/Decode and nested fields find the table (found by ADL).
//   inline const auto& TableOf(const Domain*) { return kDomainFields; }
//
//   std::string body = json::Encode(domain);
//   Result<Domain> in = json::Decode<Domain>(req.Body());
//
// Decoding follows the usual rules for request bodies: the body must be an
// object; absent keys keep their zero value; unknown keys are ignored; keys
// match exactly first, else ignoring ASCII case; null leaves a plain member
// alone and clears an optional, list or RawJSON; a value of the wrong type is
// an error naming the record, the key and the expected type.
//
// Member types: bool, int, int64_t, double, std::string, platform::Time,
// RawJSON, std::vector<std::string>, records with a table, std::vector of
// such records, and std::optional of any of these.
#include <concepts>
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/errors.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::platform::json {

// ---------------------------------------------------------------------------
// Field flags
// ---------------------------------------------------------------------------
// Leave the key out of the JSON when the value is empty: false, 0, "", the
// zero time, an empty list, an empty RawJSON, or an unset optional (a set
// optional is never empty, so Some(false) is written).
inline constexpr unsigned OmitEmpty = 1u << 0;
// Store NULL in the column when the value is empty (same test as above).
inline constexpr unsigned NullWhenEmpty = 1u << 1;
// The field is a column only and never appears in JSON.
inline constexpr unsigned ColumnOnly = 1u << 2;
// The database fills the column (ids, created_at, ...): it is read back but
// left out of the columns a repository writes.
inline constexpr unsigned ReadOnly = 1u << 3;

template <typename T>
class Table;

// Where a decoded value sits, for error texts: record "Domain", path
// "active" or "items.name".
struct Where {
  std::string_view Record;
  std::string Path;

  Where Child(std::string_view key) const {
    return Where{Record, Path.empty() ? std::string(key) : Path + "." + std::string(key)};
  }
};

namespace detail {
// "json: cannot unmarshal string into field Domain.active of type bool"; at
// the top level "json: cannot unmarshal array into value of type Domain".
// With withLiteral the number's text follows its kind ("number 1.5").
Error typeError(const Where& at, const Value& got, std::string_view type, bool withLiteral = false);
Error fieldError(const Where& at, const Error& inner);
std::string lowerASCII(std::string_view s);

Status decodeBool(bool& out, const Value& in, const Where& at);
Status decodeInt64(int64_t& out, const Value& in, const Where& at);
Status decodeInt(int& out, const Value& in, const Where& at);
Status decodeDouble(double& out, const Value& in, const Where& at);
Status decodeString(std::string& out, const Value& in, const Where& at);
Status decodeTime(Time& out, const Value& in, const Where& at);
Status decodeStrings(std::vector<std::string>& out, const Value& in, const Where& at);
void writeRaw(Writer& w, const RawJSON& raw);

// PostgreSQL text forms.
std::string boolText(bool v);
std::string doubleText(double v);
std::string arrayText(const std::vector<std::string>& v);
Status parseBoolText(bool& out, std::string_view s);
Status parseInt64Text(int64_t& out, std::string_view s);
Status parseIntText(int& out, std::string_view s);
Status parseDoubleText(double& out, std::string_view s);
Status parseTimeText(Time& out, std::string_view s);
Status parseArrayText(std::vector<std::string>& out, std::string_view s);
}  // namespace detail

// ---------------------------------------------------------------------------
// Codec<M>: how one member type is written, read and turned into column text.
//   Encode(w, v)        JSON value
//   Empty(v)            the OmitEmpty / NullWhenEmpty test
//   Decode(v, in, at)   from a non-null JSON value
//   Null(v)             what JSON null does to the member
//   ToText(v)           PostgreSQL text form (nullopt = NULL)
//   FromText(v, s)      from PostgreSQL text (SQL NULL sets M{})
//   Name()              type name in error texts
// ---------------------------------------------------------------------------
template <typename M>
struct Codec;

// A record type: one whose table is found by ADL through TableOf(const T*).
template <typename T>
concept Record = requires(const T* p) {
  { TableOf(p) } -> std::convertible_to<const Table<T>&>;
};

template <typename M>
concept Encodable = requires(Writer& w, const M& v) { Codec<M>::Encode(w, v); };

template <>
struct Codec<bool> {
  static std::string_view Name() { return "bool"; }
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static bool Empty(bool v) { return !v; }
  static Status Decode(bool& v, const Value& in, const Where& at) { return detail::decodeBool(v, in, at); }
  static void Null(bool&) {}
  static std::optional<std::string> ToText(bool v) { return detail::boolText(v); }
  static Status FromText(bool& v, std::string_view s) { return detail::parseBoolText(v, s); }
};

template <>
struct Codec<int64_t> {
  static std::string_view Name() { return "int64"; }
  static void Encode(Writer& w, int64_t v) { w.Int(v); }
  static bool Empty(int64_t v) { return v == 0; }
  static Status Decode(int64_t& v, const Value& in, const Where& at) { return detail::decodeInt64(v, in, at); }
  static void Null(int64_t&) {}
  static std::optional<std::string> ToText(int64_t v) { return std::to_string(v); }
  static Status FromText(int64_t& v, std::string_view s) { return detail::parseInt64Text(v, s); }
};

template <>
struct Codec<int> {
  static std::string_view Name() { return "int"; }
  static void Encode(Writer& w, int v) { w.Int(v); }
  static bool Empty(int v) { return v == 0; }
  static Status Decode(int& v, const Value& in, const Where& at) { return detail::decodeInt(v, in, at); }
  static void Null(int&) {}
  static std::optional<std::string> ToText(int v) { return std::to_string(v); }
  static Status FromText(int& v, std::string_view s) { return detail::parseIntText(v, s); }
};

template <>
struct Codec<double> {
  static std::string_view Name() { return "float64"; }
  static void Encode(Writer& w, double v) { w.Double(v); }
  static bool Empty(double v) { return v == 0; }
  static Status Decode(double& v, const Value& in, const Where& at) { return detail::decodeDouble(v, in, at); }
  static void Null(double&) {}
  static std::optional<std::string> ToText(double v) { return detail::doubleText(v); }
  static Status FromText(double& v, std::string_view s) { return detail::parseDoubleText(v, s); }
};

template <>
struct Codec<std::string> {
  static std::string_view Name() { return "string"; }
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static Status Decode(std::string& v, const Value& in, const Where& at) {
    return detail::decodeString(v, in, at);
  }
  static void Null(std::string&) {}
  static std::optional<std::string> ToText(const std::string& v) { return v; }
  static Status FromText(std::string& v, std::string_view s) {
    v.assign(s);
    return Ok();
  }
};

// RFC 3339 in UTC with up to nine fractional digits.
template <>
struct Codec<Time> {
  static std::string_view Name() { return "time"; }
  static void Encode(Writer& w, const Time& v) { w.String(FormatRFC3339Nano(v)); }
  static bool Empty(const Time& v) { return v.IsZero(); }
  static Status Decode(Time& v, const Value& in, const Where& at) { return detail::decodeTime(v, in, at); }
  static void Null(Time&) {}
  static std::optional<std::string> ToText(const Time& v) { return FormatRFC3339Nano(v); }
  static Status FromText(Time& v, std::string_view s) { return detail::parseTimeText(v, s); }
};

// Written as given (compacted, with the API's escaping); empty is null.
// Decoding stores the value's compact text; null empties it.
template <>
struct Codec<RawJSON> {
  static std::string_view Name() { return "json"; }
  static void Encode(Writer& w, const RawJSON& v) { detail::writeRaw(w, v); }
  static bool Empty(const RawJSON& v) { return v.Empty(); }
  static Status Decode(RawJSON& v, const Value& in, const Where&) {
    v.Text = in.Encode();
    return Ok();
  }
  static void Null(RawJSON& v) { v.Text.clear(); }
  static std::optional<std::string> ToText(const RawJSON& v) {
    if (v.Empty()) return std::nullopt;
    return v.Text;
  }
  static Status FromText(RawJSON& v, std::string_view s) {
    v.Text.assign(s);
    return Ok();
  }
};

// A plain list is always written as an array ([] when empty); use
// std::optional<std::vector<...>> where a never-filled list must be null.
// In a column: a PostgreSQL text[] literal.
template <>
struct Codec<std::vector<std::string>> {
  using V = std::vector<std::string>;
  static std::string_view Name() { return "[]string"; }
  static void Encode(Writer& w, const V& v) {
    w.BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
  }
  static bool Empty(const V& v) { return v.empty(); }
  static Status Decode(V& v, const Value& in, const Where& at) { return detail::decodeStrings(v, in, at); }
  static void Null(V& v) { v.clear(); }
  static std::optional<std::string> ToText(const V& v) { return detail::arrayText(v); }
  static Status FromText(V& v, std::string_view s) { return detail::parseArrayText(v, s); }
};

template <typename M>
struct Codec<std::optional<M>> {
  using V = std::optional<M>;
  static auto Name() { return Codec<M>::Name(); }
  static void Encode(Writer& w, const V& v) {
    if (v) Codec<M>::Encode(w, *v);
    else w.Null();
  }
  static bool Empty(const V& v) { return !v.has_value(); }
  static Status Decode(V& v, const Value& in, const Where& at) {
    if (!v) v.emplace();
    return Codec<M>::Decode(*v, in, at);
  }
  static void Null(V& v) { v.reset(); }
  static std::optional<std::string> ToText(const V& v) {
    if (!v) return std::nullopt;
    return Codec<M>::ToText(*v);
  }
  static Status FromText(V& v, std::string_view s) {
    M m{};
    if (auto st = Codec<M>::FromText(m, s); !st) return st;
    v.emplace(std::move(m));
    return Ok();
  }
};

template <typename T>
class Table;

template <typename T>
  requires Record<T>
const Table<T>& tableOf() {
  return TableOf(static_cast<const T*>(nullptr));
}

// A nested record: a JSON object through its own table; in a column, its
// JSON text (e.g. a JSONB column).
template <typename T>
  requires Record<T>
struct Codec<T> {
  static std::string_view Name() { return tableOf<T>().Name(); }
  static void Encode(Writer& w, const T& v) { tableOf<T>().Write(w, v); }
  static bool Empty(const T&) { return false; }
  static Status Decode(T& v, const Value& in, const Where& at) { return tableOf<T>().DecodeValue(v, in, at); }
  static void Null(T&) {}
  static std::optional<std::string> ToText(const T& v) {
    Writer w;
    Encode(w, v);
    return w.Take();
  }
  static Status FromText(T& v, std::string_view s);
};

// A list of records: a JSON array ([] when empty); in a column, JSON text.
template <typename T>
  requires Record<T>
struct Codec<std::vector<T>> {
  using V = std::vector<T>;
  static std::string Name() { return "[]" + std::string(tableOf<T>().Name()); }
  static void Encode(Writer& w, const V& v) {
    w.BeginArray();
    for (const auto& e : v) Codec<T>::Encode(w, e);
    w.EndArray();
  }
  static bool Empty(const V& v) { return v.empty(); }
  static Status Decode(V& v, const Value& in, const Where& at) {
    if (!in.IsArray()) return std::unexpected(detail::typeError(at, in, Name()));
    v.clear();
    v.reserve(in.Items().size());
    for (const auto& item : in.Items()) {
      T e{};
      if (!item.IsNull()) {
        if (auto st = Codec<T>::Decode(e, item, at); !st) return st;
      }
      v.push_back(std::move(e));
    }
    return Ok();
  }
  static void Null(V& v) { v.clear(); }
  static std::optional<std::string> ToText(const V& v) {
    Writer w;
    Encode(w, v);
    return w.Take();
  }
  static Status FromText(V& v, std::string_view s);
};

// ---------------------------------------------------------------------------
// Field and Table
// ---------------------------------------------------------------------------
template <typename T>
class Field {
 public:
  // key: JSON key (empty, or ColumnOnly, keeps the field out of JSON);
  // column: column name (empty: not a column).
  template <typename M>
    requires Encodable<M>
  Field(std::string_view key, M T::*member, std::string_view column = {}, unsigned flags = 0)
      : key_(key), keyJSON_(Quoted(key_) + ":"), column_(column), flags_(flags),
        ops_(std::make_shared<MemberOps<M>>(member)) {}

  const std::string& Key() const { return key_; }
  // The key as written before its value: quoted, with the colon.
  const std::string& KeyJSON() const { return keyJSON_; }
  const std::string& Column() const { return column_; }
  unsigned Flags() const { return flags_; }
  bool Has(unsigned flag) const { return (flags_ & flag) != 0; }
  bool InJSON() const { return !key_.empty() && !Has(ColumnOnly); }
  bool IsColumn() const { return !column_.empty(); }
  // True for members held as text (std::string or an optional one).
  bool IsText() const { return ops_->isText(); }
  std::string TypeName() const { return ops_->typeName(); }

  bool IsEmpty(const T& rec) const { return ops_->empty(rec); }
  void Encode(Writer& w, const T& rec) const { ops_->encode(w, rec); }
  // Applies one JSON value (null included) to the member.
  Status Decode(T& rec, const Value& in, const Where& at) const { return ops_->decode(rec, in, at); }
  // The member as a text-format SQL parameter; nullopt is NULL.
  std::optional<std::string> ToParam(const T& rec) const {
    if (Has(NullWhenEmpty) && ops_->empty(rec)) return std::nullopt;
    return ops_->toText(rec);
  }
  // Sets the member from a text-format result value; nullopt (NULL) sets
  // the zero value.
  Status FromText(T& rec, std::optional<std::string_view> text) const {
    return ops_->fromText(rec, text);
  }

 private:
  struct Ops {
    virtual ~Ops() = default;
    virtual bool isText() const = 0;
    virtual std::string typeName() const = 0;
    virtual bool empty(const T&) const = 0;
    virtual void encode(Writer&, const T&) const = 0;
    virtual Status decode(T&, const Value&, const Where&) const = 0;
    virtual std::optional<std::string> toText(const T&) const = 0;
    virtual Status fromText(T&, std::optional<std::string_view>) const = 0;
  };

  template <typename M>
  struct MemberOps final : Ops {
    explicit MemberOps(M T::*m) : m_(m) {}
    bool isText() const override {
      return std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>;
    }
    std::string typeName() const override { return std::string(Codec<M>::Name()); }
    bool empty(const T& r) const override { return Codec<M>::Empty(r.*m_); }
    void encode(Writer& w, const T& r) const override { Codec<M>::Encode(w, r.*m_); }
    Status decode(T& r, const Value& in, const Where& at) const override {
      if (in.IsNull()) {
        Codec<M>::Null(r.*m_);
        return Ok();
      }
      return Codec<M>::Decode(r.*m_, in, at);
    }
    std::optional<std::string> toText(const T& r) const override { return Codec<M>::ToText(r.*m_); }
    Status fromText(T& r, std::optional<std::string_view> s) const override {
      if (!s) {
        if constexpr (requires(M& v) { v.reset(); }) (r.*m_).reset();
        else r.*m_ = M{};
        return Ok();
      }
      return Codec<M>::FromText(r.*m_, *s);
    }
    M T::*m_;
  };

  std::string key_, keyJSON_, column_;
  unsigned flags_;
  std::shared_ptr<const Ops> ops_;
};

template <typename T>
class Table {
 public:
  // name: the record's name in error texts ("Domain").
  Table(std::string_view name, std::initializer_list<Field<T>> fields)
      : name_(name), fields_(fields) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      const auto& f = fields_[i];
      if (f.InJSON()) {
        byKey_.emplace(f.Key(), i);
        byFoldedKey_.emplace(detail::lowerASCII(f.Key()), i);  // first field wins
      }
      if (f.IsColumn()) {
        columns_.push_back(f.Column());
        columnFields_.push_back(i);
        if (!f.Has(ReadOnly)) {
          writable_.push_back(f.Column());
          writableFields_.push_back(i);
        }
      }
    }
  }

  std::string_view Name() const { return name_; }
  const std::vector<Field<T>>& Fields() const { return fields_; }

  // The JSON field for a key: exact match first, then ignoring ASCII case.
  const Field<T>* FindKey(std::string_view key) const {
    if (auto it = byKey_.find(key); it != byKey_.end()) return &fields_[it->second];
    if (auto it = byFoldedKey_.find(detail::lowerASCII(key)); it != byFoldedKey_.end())
      return &fields_[it->second];
    return nullptr;
  }
  const Field<T>* FindColumn(std::string_view column) const {
    for (const auto& f : fields_) {
      if (f.IsColumn() && f.Column() == column) return &f;
    }
    return nullptr;
  }

  // -- SQL side -------------------------------------------------------------
  // Every column, in field order (SELECT and RETURNING lists, Scan order).
  const std::vector<std::string>& Columns() const { return columns_; }
  // Columns without ReadOnly, in field order (INSERT and UPDATE lists,
  // Params order).
  const std::vector<std::string>& WritableColumns() const { return writable_; }
  // "a, b, c" of Columns().
  std::string ColumnList() const { return join(columns_); }
  // Like ColumnList, but text columns marked NullWhenEmpty read back as ''
  // for NULL: "COALESCE(mx_target, '') AS mx_target".
  std::string SelectList() const {
    std::string out;
    for (size_t i : columnFields_) {
      const auto& f = fields_[i];
      if (!out.empty()) out += ", ";
      if (f.Has(NullWhenEmpty) && f.IsText()) out += "COALESCE(" + f.Column() + ", '') AS " + f.Column();
      else out += f.Column();
    }
    return out;
  }
  // Text parameters for WritableColumns(), in that order.
  std::vector<std::optional<std::string>> Params(const T& rec) const {
    std::vector<std::optional<std::string>> out;
    out.reserve(writableFields_.size());
    for (size_t i : writableFields_) out.push_back(fields_[i].ToParam(rec));
    return out;
  }
  // Fills rec from one result row whose values follow Columns().
  Status Scan(T& rec, std::span<const std::optional<std::string_view>> row) const {
    if (row.size() != columnFields_.size())
      return Failf("scan {}: {} values for {} columns", name_, row.size(), columnFields_.size());
    for (size_t k = 0; k < row.size(); ++k) {
      const auto& f = fields_[columnFields_[k]];
      if (auto st = f.FromText(rec, row[k]); !st)
        return Fail(st.error().Wrap("scan " + f.Column()));
    }
    return Ok();
  }

  // -- JSON side ------------------------------------------------------------
  void Write(Writer& w, const T& rec) const {
    w.BeginObject();
    for (const auto& f : fields_) {
      if (!f.InJSON() || (f.Has(OmitEmpty) && f.IsEmpty(rec))) continue;
      w.RawKey(f.KeyJSON());
      f.Encode(w, rec);
    }
    w.EndObject();
  }
  std::string Encode(const T& rec) const {
    Writer w;
    Write(w, rec);
    return w.Take();
  }
  // Applies a parsed object to rec (which keeps what the object does not set).
  Status DecodeValue(T& rec, const Value& in, const Where& at) const {
    if (!in.IsObject()) return std::unexpected(detail::typeError(at, in, name_));
    for (const auto& m : in.Members()) {
      const Field<T>* f = FindKey(m.Key);
      if (f == nullptr) continue;
      if (auto st = f->Decode(rec, m.Val, at.Child(f->Key())); !st) return st;
    }
    return Ok();
  }
  Status DecodeInto(std::string_view body, T& rec) const {
    auto v = Parse(body);
    if (!v) return std::unexpected(v.error());
    return DecodeValue(rec, *v, Where{name_, {}});
  }
  Result<T> Decode(std::string_view body) const {
    T rec{};
    if (auto st = DecodeInto(body, rec); !st) return std::unexpected(st.error());
    return rec;
  }

 private:
  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) {
      if (!out.empty()) out += ", ";
      out += s;
    }
    return out;
  }

  std::string name_;
  std::vector<Field<T>> fields_;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> byKey_, byFoldedKey_;
  std::vector<std::string> columns_, writable_;
  std::vector<size_t> columnFields_, writableFields_;
};

template <typename T>
  requires Record<T>
Status Codec<T>::FromText(T& v, std::string_view s) {
  return tableOf<T>().DecodeInto(s, v);
}

template <typename T>
  requires Record<T>
Status Codec<std::vector<T>>::FromText(std::vector<T>& v, std::string_view s) {
  auto parsed = Parse(s);
  if (!parsed) return std::unexpected(parsed.error());
  return Decode(v, *parsed, Where{tableOf<T>().Name(), {}});
}

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------
// Appends any supported value (a record, a list of records, a scalar, ...).
template <typename M>
  requires Encodable<M>
void Write(Writer& w, const M& v) {
  Codec<M>::Encode(w, v);
}

template <typename M>
  requires Encodable<M>
std::string Encode(const M& v) {
  Writer w;
  Codec<M>::Encode(w, v);
  return w.Take();
}

template <typename T>
std::string Encode(const T& rec, const Table<T>& table) {
  return table.Encode(rec);
}

// Decodes a request body into a zero-valued record.
template <typename T>
  requires Record<T>
Result<T> Decode(std::string_view body) {
  return tableOf<T>().Decode(body);
}

template <typename T>
Result<T> Decode(std::string_view body, const Table<T>& table) {
  return table.Decode(body);
}

// Decodes into an existing record: members the body does not mention keep
// their values.
template <typename T>
  requires Record<T>
Status DecodeInto(std::string_view body, T& rec) {
  return tableOf<T>().DecodeInto(body, rec);
}

}  // namespace orvane::platform::json

namespace orvane::platform {
// The field tables read naturally as record::Table<Domain>, record::OmitEmpty.
namespace record = json;
}  // namespace orvane::platform
