#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/portalaliases/aliases.hpp"

namespace orvane::portalaliases {

namespace crypto = platform::crypto;

namespace {

const std::string& columns() {
  static const std::string c = kAliasFields.SelectList();
  return c;
}

const std::string& listSQL() {
  static const std::string sql =
      "SELECT " + columns() + " FROM portal_digest_aliases WHERE lower(primary_email) = $1 ORDER BY alias_email";
  return sql;
}

constexpr std::string_view kConfirmedSQL =
    "SELECT lower(alias_email) FROM portal_digest_aliases"
    " WHERE lower(primary_email) = $1 AND confirmed ORDER BY id";

// A repeated request for a known pair makes it pending again: the new token
// replaces the old one, so an earlier link stops working.
const std::string& createSQL() {
  static const std::string sql =
      "INSERT INTO portal_digest_aliases (primary_email, alias_email, confirmed, confirmation_token)"
      " VALUES ($1, $2, false, $3)"
      " ON CONFLICT (primary_email, alias_email) DO UPDATE SET confirmed = false,"
      " confirmation_token = EXCLUDED.confirmation_token, confirmed_at = NULL RETURNING " + columns();
  return sql;
}

constexpr std::string_view kDeleteSQL = "DELETE FROM portal_digest_aliases WHERE id = $1 AND lower(primary_email) = $2";

// Clearing the token in the same statement spends it: a second click finds
// nothing.
const std::string& confirmSQL() {
  static const std::string sql =
      "UPDATE portal_digest_aliases SET confirmed = true, confirmed_at = NOW(), confirmation_token = NULL"
      " WHERE confirmation_token = $1 RETURNING " + columns();
  return sql;
}

Result<Alias> scan(const database::Row& row) {
  std::vector<std::optional<std::string_view>> values;
  values.reserve(row.Size());
  for (size_t i = 0; i < row.Size(); ++i) {
    if (row.IsNull(i)) values.emplace_back(std::nullopt);
    else values.emplace_back(row.Text(i));
  }
  Alias a;
  if (auto st = kAliasFields.Scan(a, values); !st) return Fail(st.error());
  return a;
}

std::string normalize(std::string_view s) { return LowerASCII(TrimSpace(s)); }

// C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

Error invalid(std::string_view reason) { return Error(kInvalid, "invalid alias: " + std::string(reason)); }

}  // namespace

Result<std::string> newToken() {
  auto raw = crypto::RandomBytes(32);
  if (!raw) return Fail(raw.error());
  return crypto::Base64Encode(*raw, crypto::Alphabet::URL, crypto::Padding::Without);
}

std::string hashToken(std::string_view token) { return crypto::SHA256Hex(token); }

Result<std::vector<Alias>> PGRepo::ListByPrimary(const Context& ctx, std::string_view primary) {
  const std::string p = normalize(primary);
  std::vector<Alias> out;
  if (p.empty()) return out;
  auto rows = pool_->Query(ctx, listSQL(), {p});
  if (!rows) return Fail(rows.error());
  out.reserve(rows->Size());
  for (const auto& row : *rows) {
    auto a = scan(row);
    if (!a) return Fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::vector<std::string>> PGRepo::ConfirmedAliases(const Context& ctx, std::string_view primary) {
  const std::string p = normalize(primary);
  std::vector<std::string> out;
  if (p.empty()) return out;
  auto rows = pool_->Query(ctx, kConfirmedSQL, {p});
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    if (row.IsNull(0)) continue;
    out.emplace_back(row.Text(0));
  }
  return out;
}

Result<Created> PGRepo::Create(const Context& ctx, std::string_view primary, std::string_view alias) {
  const std::string p = normalize(primary);
  const std::string a = normalize(alias);
  if (p.empty() || p.find('@') == std::string::npos) return Fail(invalid("primary missing"));
  if (a.empty() || a.find('@') == std::string::npos || hasControl(a))
    return Fail(invalid("alias must look like an email address"));
  if (a == p) return Fail(kSameAddress);
  auto token = newToken();
  if (!token) return Fail(token.error());
  auto row = pool_->QueryRow(ctx, createSQL(), {p, a, hashToken(*token)});
  if (!row) return Fail(row.error());
  auto stored = scan(*row);
  if (!stored) return Fail(stored.error());
  return Created{std::move(*stored), std::move(*token)};
}

Status PGRepo::Delete(const Context& ctx, int64_t id, std::string_view primary) {
  auto n = pool_->Exec(ctx, kDeleteSQL, {id, normalize(primary)});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(kNotFound);
  return Ok();
}

Result<Alias> PGRepo::Confirm(const Context& ctx, std::string_view token) {
  const std::string_view t = TrimSpace(token);
  if (t.empty()) return Fail(kNotFound);
  auto row = pool_->QueryRow(ctx, confirmSQL(), {hashToken(t)});
  if (!row) {
    if (row.error().Is(database::kNoRows)) return Fail(kNotFound);
    return Fail(row.error());
  }
  return scan(*row);
}

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool) { return std::make_shared<PGRepo>(std::move(pool)); }

}  // namespace orvane::portalaliases
