/*
 * Implements Repo over the portal_user_prefs table. Get reads the mailbox's row and, only when
 * that read reports no rows, inserts a row of column defaults and returns it. Update writes all
 * six settings in a single upsert and returns the stored row. Both normalise the address first
 * through normalizeEmail, and each SQL text is built once from the select list of kPrefsFields.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/records.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/portalprefs/prefs.hpp"

namespace orvane::portalprefs {

namespace {

const std::string& columns() {
  static const std::string c = kPrefsFields.SelectList();
  return c;
}

const std::string& selectSQL() {
  static const std::string sql = "SELECT " + columns() + " FROM portal_user_prefs WHERE email = $1";
  return sql;
}

// The no-op update on conflict makes a concurrent first read return the row
// the other request created instead of nothing.
const std::string& createSQL() {
  static const std::string sql =
      "INSERT INTO portal_user_prefs (email) VALUES ($1) "
      "ON CONFLICT (email) DO UPDATE SET email = EXCLUDED.email RETURNING " + columns();
  return sql;
}

const std::string& upsertSQL() {
  static const std::string sql =
      "INSERT INTO portal_user_prefs (email, spam_threshold, reject_threshold, greylist_off, digest_off,"
      " digest_interval, digest_send_time) VALUES ($1, $2, $3, $4, $5, $6, $7) "
      "ON CONFLICT (email) DO UPDATE SET spam_threshold = EXCLUDED.spam_threshold,"
      " reject_threshold = EXCLUDED.reject_threshold, greylist_off = EXCLUDED.greylist_off,"
      " digest_off = EXCLUDED.digest_off, digest_interval = EXCLUDED.digest_interval,"
      " digest_send_time = EXCLUDED.digest_send_time, updated_at = NOW() RETURNING " + columns();
  return sql;
}

}  // namespace

Result<std::string> normalizeEmail(std::string_view email) {
  std::string e = LowerASCII(TrimSpace(email));
  if (e.empty() || e.find('@') == std::string::npos) return Fail(kInvalid);
  return e;
}

Result<Prefs> PGRepo::Get(const Context& ctx, std::string_view email) {
  auto e = normalizeEmail(email);
  if (!e) return Fail(e.error());
  auto row = pool_->QueryRow(ctx, selectSQL(), {*e});
  if (row) return database::ScanRecord<Prefs>(*row);
  // Only a no-rows result leads on to creating the row; any other database error is returned as it
  // is.
  if (!row.error().Is(database::kNoRows)) return Fail(row.error());
  // If another request inserted the row in the meantime, createSQL still returns that row.
  row = pool_->QueryRow(ctx, createSQL(), {*e});
  if (!row) return Fail(row.error());
  return database::ScanRecord<Prefs>(*row);
}

Result<Prefs> PGRepo::Update(const Context& ctx, const Prefs& p) {
  auto e = normalizeEmail(p.Email);
  if (!e) return Fail(e.error());
  // The values bind to $1..$7 in this order, so the order must follow the column list of
  // upsertSQL.
  auto row = pool_->QueryRow(ctx, upsertSQL(),
                             {*e, p.SpamThreshold, p.RejectThreshold, p.GreylistOff, p.DigestOff,
                              p.DigestInterval, p.DigestSendTime});
  if (!row) return Fail(row.error());
  return database::ScanRecord<Prefs>(*row);
}

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool) { return std::make_shared<PGRepo>(std::move(pool)); }

}  // namespace orvane::portalprefs
