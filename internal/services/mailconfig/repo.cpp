/*
 * Runs the two statements PGRepo needs on row 1 of mail_config, each built once from kConfigFields
 * so its columns match what scanRow reads. Each method makes one QueryRow call and either scans
 * the row or returns the database error unchanged.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/records.hpp"
#include "internal/services/mailconfig/config.hpp"

namespace orvane::mailconfig {

namespace {

// Built once from kConfigFields: the 101 columns in record order, and the
// 99 writable ones (all but digest_last_sent and updated_at) as $1..$99.
const std::string& getSQL() {
  static const std::string sql = "SELECT " + kConfigFields.ColumnList() + " FROM mail_config WHERE id = 1";
  return sql;
}

const std::string& updateSQL() {
  static const std::string sql = [] {
    const auto& cols = kConfigFields.WritableColumns();
    std::string sets;
    // i starts at 0, so hostname, the first writable column, becomes "hostname=$1, ". The trailing
    // ", " after the last pair is closed by updated_at=NOW().
    for (size_t i = 0; i < cols.size(); ++i) sets += cols[i] + "=$" + std::to_string(i + 1) + ", ";
    return "UPDATE mail_config SET " + sets + "updated_at=NOW() WHERE id = 1 RETURNING " +
           kConfigFields.ColumnList();
  }();
  return sql;
}

}  // namespace

Result<Config> scanRow(const database::Row& row) { return database::ScanRecord<Config>(row); }

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool) {
  return std::make_shared<PGRepo>(std::move(pool));
}

Result<Config> PGRepo::Get(const Context& ctx) {
  auto row = pool_->QueryRow(ctx, getSQL());
  if (!row) return Fail(row.error());
  return scanRow(*row);
}

Result<Config> PGRepo::Update(const Context& ctx, const Config& c) {
  database::Params args;
  // Each value takes the next $n in the order Params yields it, so that order must match
  // WritableColumns.
  for (auto& p : kConfigFields.Params(c)) args.AddParam(std::move(p));
  auto row = pool_->QueryRow(ctx, updateSQL(), args);
  if (!row) return Fail(row.error());
  return scanRow(*row);
}

}  // namespace orvane::mailconfig
