#pragma once
// The audit log: one append-only row per administrative or self-service
// change. Entries are written after the change succeeded; a failed write is
// returned but never turns the change into an error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/database/keyset.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::audit {

namespace json = platform::json;

struct Entry {
  int64_t ID = 0;  // assigned by the database
  std::string Actor;
  std::string Action;  // dotted lower case: "domain.create"
  std::string Subject;
  json::RawJSON Detail;  // embedded as a JSON value
  std::string NodeID;
  platform::Time CreatedAt;  // assigned by the database
};

inline const auto kEntryFields = json::Table<Entry>{"Entry", {
    {"id", &Entry::ID, "id", json::ReadOnly},
    {"actor", &Entry::Actor, "actor"},
    {"action", &Entry::Action, "action"},
    {"subject", &Entry::Subject, "subject", json::OmitEmpty | json::NullWhenEmpty},
    {"detail", &Entry::Detail, "detail", json::OmitEmpty | json::NullWhenEmpty},
    {"node_id", &Entry::NodeID, "node_id", json::OmitEmpty | json::NullWhenEmpty},
    {"created_at", &Entry::CreatedAt, "created_at", json::ReadOnly},
}};
inline const auto& TableOf(const Entry*) { return kEntryFields; }

// Entries per List call when the caller's limit is out of range.
inline constexpr int64_t kDefaultListLimit = 100;
inline constexpr int64_t kMaxListLimit = 1000;

// limit when it lies in 1..1000, else 100.
int64_t EffectiveLimit(int64_t limit);

// A filtered page of the log. Empty texts and absent values do not filter.
struct ListQuery {
  std::string Actor{};  // exact
  // Exact, or when it ends in "." every action starting with it
  // ("quarantine." lists quarantine.store, .release and .discard).
  std::string Action{};
  std::optional<platform::Time> Since{};  // created_at >= Since
  std::optional<platform::Time> Until{};  // created_at < Until
  std::optional<database::Keyset> Before{};  // the previous page's last entry
  int64_t Limit = 0;                       // EffectiveLimit
};

struct EntryPage {
  std::vector<Entry> Entries;
  std::optional<database::Keyset> Next;  // the last entry, when more follow
};

class Repo {
 public:
  virtual ~Repo() = default;
  // Inserts one row; ID and CreatedAt of e are ignored.
  virtual Status Log(const Context& ctx, const Entry& e) = 0;
  // The newest entries (created_at, then id, descending), at most
  // EffectiveLimit(limit) of them; never null, possibly empty.
  virtual Result<std::vector<Entry>> List(const Context& ctx, int64_t limit) = 0;
  // One page of the entries matching q, newest (created_at, id) first.
  virtual Result<EntryPage> ListPage(const Context& ctx, const ListQuery& q) = 0;
};

class PGRepo final : public Repo {
 public:
  explicit PGRepo(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}
  Status Log(const Context& ctx, const Entry& e) override;
  Result<std::vector<Entry>> List(const Context& ctx, int64_t limit) override;
  Result<EntryPage> ListPage(const Context& ctx, const ListQuery& q) override;

 private:
  std::shared_ptr<database::Pool> pool_;
};

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool);

// Inserts the entries with one statement on conn, so that they commit (or
// not) with the caller's own transaction. ID and CreatedAt are ignored.
Status LogAll(const Context& ctx, database::Conn& conn, std::span<const Entry> entries);

// -- MustMarshalDetail --------------------------------------------------------
// The JSON form of a detail value, or an empty detail (stored as NULL) when
// the value is absent or has no valid JSON form. Never fails.

namespace detail {
// text when it is one valid JSON document (compacted), else empty.
json::RawJSON validated(std::string_view text);
}  // namespace detail

inline json::RawJSON MustMarshalDetail(std::nullptr_t) { return {}; }
inline json::RawJSON MustMarshalDetail(const json::RawJSON& raw) {
  if (raw.Empty()) return {};
  return detail::validated(raw.Text);
}
inline json::RawJSON MustMarshalDetail(const json::Object& o) { return detail::validated(o.Encode()); }
inline json::RawJSON MustMarshalDetail(const json::Value& v) { return detail::validated(v.Encode()); }
inline json::RawJSON MustMarshalDetail(std::string_view s) { return detail::validated(json::Quoted(s)); }
inline json::RawJSON MustMarshalDetail(const char* s) {
  if (s == nullptr) return {};
  return MustMarshalDetail(std::string_view(s));
}
template <typename T>
  requires json::Encodable<T>
json::RawJSON MustMarshalDetail(const T& v) {
  return detail::validated(json::Encode(v));
}
template <typename T>
json::RawJSON MustMarshalDetail(const std::optional<T>& v) {
  if (!v) return {};
  return MustMarshalDetail(*v);
}

}  // namespace orvane::audit
