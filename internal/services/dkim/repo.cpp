#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/records.hpp"
#include "internal/services/dkim/dkim.hpp"

namespace orvane::dkim {

namespace {

// Column lists follow kKeyFields: the nine table columns, revoked_at NULL
// while active.
constexpr std::string_view kInsertSQL =
    "INSERT INTO dkim_keys (domain_id, selector, algorithm, private_key_pem, public_key_txt) "
    "VALUES ($1, $2, 'ed25519', $3, $4) "
    "RETURNING id, domain_id, selector, algorithm, private_key_pem, public_key_txt, active, created_at, revoked_at";

// The private key never leaves the database for a listing.
constexpr std::string_view kListByDomainSQL =
    "SELECT id, domain_id, selector, algorithm, '' AS private_key_pem, public_key_txt, active, created_at, "
    "revoked_at FROM dkim_keys WHERE domain_id = $1 ORDER BY created_at DESC, id DESC";

constexpr std::string_view kListActiveAllSQL =
    "SELECT k.id, k.domain_id, k.selector, k.algorithm, k.private_key_pem, k.public_key_txt, k.active, "
    "k.created_at, k.revoked_at, d.name FROM dkim_keys k JOIN domains d ON d.id = k.domain_id "
    "WHERE k.active = true AND d.active = true ORDER BY d.name, k.created_at DESC, k.id DESC";

constexpr std::string_view kDeactivateSQL =
    "UPDATE dkim_keys SET active = false, revoked_at = NOW() WHERE id = $1 AND active = true";
constexpr std::string_view kExistsSQL = "SELECT id FROM dkim_keys WHERE id = $1";

// The keys of a listing; with the domain name that follows the key's own
// columns in the join of ListActiveAll.
Result<std::vector<Key>> scanAll(const database::Rows& rows, bool withDomain) {
  const size_t n = kKeyFields.Columns().size();
  auto keys = database::ScanRecords<Key>(rows, n);
  if (!keys || !withDomain) return keys;
  for (size_t i = 0; i < keys->size(); ++i) (*keys)[i].DomainName = std::string(rows[i].Text(n));
  return keys;
}

}  // namespace

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool) {
  return std::make_shared<PGRepo>(std::move(pool));
}

Result<Key> PGRepo::Create(const Context& ctx, int64_t domainID, std::string_view selector) {
  if (auto st = ValidateSelector(selector); !st) return Fail(st.error());
  auto kp = GenerateKeyPair();
  if (!kp) return Fail(kp.error().Wrap("keygen"));
  auto row = pool_->QueryRow(ctx, kInsertSQL, {domainID, selector, kp->PrivateKeyPEM, kp->PublicKeyTXT});
  // (domain_id, selector) is the only unique pair an insert writes.
  if (!row && row.error().Is(database::kUniqueViolation)) return Fail(kSelectorExists);
  return database::ScanOne<Key>(row);
}

Result<std::vector<Key>> PGRepo::ListByDomain(const Context& ctx, int64_t domainID) {
  auto rows = pool_->Query(ctx, kListByDomainSQL, {domainID});
  if (!rows) return Fail(rows.error());
  return scanAll(*rows, false);
}

Result<std::vector<Key>> PGRepo::ListActiveAll(const Context& ctx) {
  auto rows = pool_->Query(ctx, kListActiveAllSQL);
  if (!rows) return Fail(rows.error());
  return scanAll(*rows, true);
}

Status PGRepo::Deactivate(const Context& ctx, int64_t id) {
  auto n = pool_->Exec(ctx, kDeactivateSQL, {id});
  if (!n) return Fail(n.error());
  if (*n > 0) return Ok();
  // Nothing changed: either no such key or one that is already inactive.
  auto row = pool_->QueryRow(ctx, kExistsSQL, {id});
  if (!row) {
    if (row.error().Is(database::kNoRows)) return Fail(kNotFound);
    return Fail(row.error());
  }
  return Fail(Error(database::kNoRows).Also(kAlreadyInactive));
}

}  // namespace orvane::dkim
