#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/services/domains/repo.hpp"

#include "internal/database/records.hpp"

namespace orvane::domains {

namespace {

// The statements are built once from kDomainFields, so the column lists can
// never drift from the record. SELECT and RETURNING share one list in which
// the nullable text columns read back as ''.
const std::string& selectAllSQL() {
  static const std::string sql = "SELECT " + kDomainFields.SelectList() + " FROM domains ORDER BY name";
  return sql;
}
const std::string& selectByIDSQL() {
  static const std::string sql = "SELECT " + kDomainFields.SelectList() + " FROM domains WHERE id = $1";
  return sql;
}
const std::string& selectByNameSQL() {
  static const std::string sql = "SELECT " + kDomainFields.SelectList() + " FROM domains WHERE name = $1";
  return sql;
}

// Every writable column as $1..$n; id, created_at and updated_at take the
// table's defaults.
const std::string& insertSQL() {
  static const std::string sql = [] {
    const auto& cols = kDomainFields.WritableColumns();
    std::string names, values;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i > 0) names += ", ", values += ", ";
      names += cols[i];
      values += "$" + std::to_string(i + 1);
    }
    return "INSERT INTO domains (" + names + ") VALUES (" + values + ") RETURNING " + kDomainFields.SelectList();
  }();
  return sql;
}

// Every writable column as $1..$n (an empty name keeps the stored one),
// updated_at from the database clock, the id as $n+1.
const std::string& updateSQL() {
  static const std::string sql = [] {
    const auto& cols = kDomainFields.WritableColumns();
    std::string sets;
    for (size_t i = 0; i < cols.size(); ++i) {
      std::string p = "$" + std::to_string(i + 1);
      sets += cols[i] == "name" ? "name = COALESCE(NULLIF(" + p + ", ''), name)" : cols[i] + " = " + p;
      sets += ", ";
    }
    return "UPDATE domains SET " + sets + "updated_at = NOW() WHERE id = $" + std::to_string(cols.size() + 1) +
           " RETURNING " + kDomainFields.SelectList();
  }();
  return sql;
}

constexpr std::string_view kDeleteSQL = "DELETE FROM domains WHERE id = $1";

database::Params params(const Domain& d) {
  database::Params args;
  for (auto& p : kDomainFields.Params(d)) args.AddParam(std::move(p));
  return args;
}

}  // namespace

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool) {
  return std::make_shared<PGRepo>(std::move(pool));
}

Result<std::vector<Domain>> PGRepo::List(const Context& ctx) {
  return database::ScanRecords<Domain>(pool_->Query(ctx, selectAllSQL()));
}

Result<Domain> PGRepo::Get(const Context& ctx, int64_t id) {
  return database::ScanOne<Domain>(pool_->QueryRow(ctx, selectByIDSQL(), {id}), kNotFound);
}

Result<Domain> PGRepo::GetByName(const Context& ctx, std::string_view name) {
  auto n = normalizeName(name);
  if (!n) return Fail(n.error());
  return database::ScanOne<Domain>(pool_->QueryRow(ctx, selectByNameSQL(), {*n}), kNotFound);
}

Result<Domain> PGRepo::Create(const Context& ctx, Domain d) {
  auto n = normalizeName(d.Name);
  if (!n) return Fail(n.error());
  d.Name = std::move(*n);
  if (auto st = validateFields(d); !st) return Fail(st.error());
  applyDefaults(d);
  auto row = pool_->QueryRow(ctx, insertSQL(), params(d));
  // The name is the only unique column an insert writes.
  if (!row && row.error().Is(database::kUniqueViolation)) return Fail(kAlreadyExists);
  return database::ScanOne<Domain>(row);
}

Result<Domain> PGRepo::Update(const Context& ctx, int64_t id, Domain d) {
  if (!d.Name.empty()) {
    auto n = normalizeName(d.Name);
    if (!n) return Fail(n.error());
    d.Name = std::move(*n);
  }
  if (auto st = validateFields(d); !st) return Fail(st.error());
  applyDefaults(d);
  auto args = params(d);
  args.Add(id);
  // A name taken by another domain comes back as the database's own error.
  return database::ScanOne<Domain>(pool_->QueryRow(ctx, updateSQL(), args), kNotFound);
}

Status PGRepo::Delete(const Context& ctx, int64_t id) {
  auto n = pool_->Exec(ctx, kDeleteSQL, {id});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(kNotFound);
  return Ok();
}

}  // namespace orvane::domains
