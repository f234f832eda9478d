/*
 * Writes and reads audit_log rows. Log inserts one row through the pool. LogAll builds a single
 * multi-row INSERT on the caller's connection. List returns the newest rows. ListPage builds a
 * filtered keyset query. Both listing paths clamp the caller's limit with EffectiveLimit.
 */
#include "internal/services/audit/audit.hpp"

#include <span>
#include <string>

#include <fmt/format.h>

#include "internal/database/records.hpp"

namespace orvane::audit {

namespace {

// Parameters follow kEntryFields.WritableColumns(): actor, action, subject,
// detail, node_id (empty ones as NULL). id and created_at take the defaults.
constexpr std::string_view kInsertEntrySQL =
    "INSERT INTO audit_log (actor, action, subject, detail, node_id) "
    "VALUES ($1, $2, $3, $4::jsonb, $5)";

// Columns follow kEntryFields.Columns(); NULLs scan as empty values.
constexpr std::string_view kListEntriesSQL =
    "SELECT id, actor, action, subject, detail::text, node_id, created_at "
    "FROM audit_log ORDER BY created_at DESC, id DESC LIMIT $1";

// The unfiltered select that FilteredList extends; its columns match kListEntriesSQL, so both scan
// into Entry.
constexpr std::string_view kSelectEntriesSQL =
    "SELECT id, actor, action, subject, detail::text, node_id, created_at FROM audit_log";

}  // namespace

namespace detail {

json::RawJSON validated(std::string_view text) {
  auto v = json::Parse(text);
  // Unparseable text becomes an empty RawJSON, which detail's NullWhenEmpty stores as NULL;
  // re-encoding compacts valid text.
  if (!v) return {};
  return json::RawJSON(v->Encode());
}

}  // namespace detail

int64_t EffectiveLimit(int64_t limit) {
  // For example, 0, -5 or 1001 give 100, while 1000 stays 1000.
  if (limit < 1 || limit > kMaxListLimit) return kDefaultListLimit;
  return limit;
}

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool) {
  return std::make_shared<PGRepo>(std::move(pool));
}

Status PGRepo::Log(const Context& ctx, const Entry& e) {
  database::Params args;
  for (auto& p : kEntryFields.Params(e)) args.AddParam(std::move(p));
  auto res = pool_->Exec(ctx, kInsertEntrySQL, args);
  if (!res) return Fail(res.error());
  return Ok();
}

Status LogAll(const Context& ctx, database::Conn& conn, std::span<const Entry> entries) {
  // An empty span sends no statement, since a VALUES list with no rows is not valid SQL.
  if (entries.empty()) return Ok();
  // kInsertEntrySQL's row, once per entry.
  std::string sql = "INSERT INTO audit_log (actor, action, subject, detail, node_id) VALUES ";
  database::Params args;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Each entry takes five consecutive placeholders in Params order, so the second entry (i=1)
    // gets ($6, $7, $8, $9::jsonb, $10).
    const size_t n = i * 5;
    sql += fmt::format("{}(${}, ${}, ${}, ${}::jsonb, ${})", i == 0 ? "" : ", ", n + 1, n + 2, n + 3, n + 4, n + 5);
    for (auto& p : kEntryFields.Params(entries[i])) args.AddParam(std::move(p));
  }
  auto res = conn.Exec(ctx, sql, args);
  if (!res) return Fail(res.error());
  return Ok();
}

Result<std::vector<Entry>> PGRepo::List(const Context& ctx, int64_t limit) {
  return database::ScanRecords<Entry>(pool_->Query(ctx, kListEntriesSQL, {EffectiveLimit(limit)}));
}

Result<EntryPage> PGRepo::ListPage(const Context& ctx, const ListQuery& q) {
  const int64_t limit = EffectiveLimit(q.Limit);
  database::FilteredList list(std::string(kSelectEntriesSQL), "created_at", "id");
  if (!q.Actor.empty()) list.Where("actor = ?", q.Actor);
  if (q.Action.ends_with('.')) list.Where("starts_with(action, ?)", q.Action);
  else if (!q.Action.empty()) list.Where("action = ?", q.Action);
  if (q.Since) list.Where("created_at >= ?::timestamptz", *q.Since);
  if (q.Until) list.Where("created_at < ?::timestamptz", *q.Until);
  list.After(q.Before);
  // One row more than the page tells whether another page follows.
  const std::string sql = list.SQL(limit + 1);
  auto entries = database::ScanRecords<Entry>(pool_->Query(ctx, sql, list.Args()));
  if (!entries) return Fail(entries.error());
  EntryPage page;
  page.Entries = std::move(*entries);
  // With limit 100 and 101 rows scanned, the extra row is dropped and Next holds the 100th entry's
  // created_at and id for the following request's Before.
  if (static_cast<int64_t>(page.Entries.size()) > limit) {
    page.Entries.resize(static_cast<size_t>(limit));
    page.Next = database::Keyset{.At = page.Entries.back().CreatedAt, .ID = page.Entries.back().ID};
  }
  return page;
}

}  // namespace orvane::audit
