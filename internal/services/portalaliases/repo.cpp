/*
 * Keeps alias requests in portal_digest_aliases, each row linking an alias address to a primary
 * mailbox. Create validates and normalises both addresses. Under a per-primary advisory lock it
 * checks the alias limit and upserts a pending row that holds only the SHA-256 hex of a fresh
 * random token, then returns the plain token for the confirmation mail. Pending and Confirm find
 * rows by the hash of a presented token that is still within kTokenTTL, and Confirm also spends
 * the token. The SQL texts are built once, in function-local statics, from the select list of
 * kAliasFields.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/database/records.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/portalaliases/aliases.hpp"

namespace orvane::portalaliases {

namespace crypto = platform::crypto;

namespace {

const std::string& columns() {
  // The static is initialised once, on first use, and that initialisation is thread-safe in C++11,
  // so concurrent first calls build the list only once.
  static const std::string c = kAliasFields.SelectList();
  return c;
}

const std::string& listSQL() {
  // The stored primary is compared lower-cased against the already-normalised $1.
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
      "INSERT INTO portal_digest_aliases (primary_email, alias_email, confirmed, confirmation_token,"
      " confirmation_sent_at) VALUES ($1, $2, false, $3, NOW())"
      " ON CONFLICT (primary_email, alias_email) DO UPDATE SET confirmed = false,"
      " confirmation_token = EXCLUDED.confirmation_token, confirmation_sent_at = NOW(), confirmed_at = NULL"
      " RETURNING " + columns();
  return sql;
}

// Serialises the requests of one primary until the transaction ends, so two
// at once cannot both pass the count below.
constexpr std::string_view kLockPrimarySQL =
    "SELECT pg_advisory_xact_lock(hashtext('portal_digest_aliases'), hashtext($1))";
// The primary's other aliases: asking again for a known pair adds no row.
constexpr std::string_view kCountOthersSQL =
    "SELECT count(*) FROM portal_digest_aliases WHERE lower(primary_email) = $1 AND alias_email <> $2";

// Only a link mailed within the last kTokenTTL qualifies.
const std::string& freshToken() {
  // The count of kTokenTTL is written as a number of hours: a count of 48 gives INTERVAL '48
  // hours'.
  static const std::string where = fmt::format(
      " WHERE confirmation_token = $1 AND confirmation_sent_at > NOW() - INTERVAL '{} hours'", kTokenTTL.count());
  return where;
}

// Both the id and the primary must match, so a row is deleted only on behalf of its own primary.
constexpr std::string_view kDeleteSQL = "DELETE FROM portal_digest_aliases WHERE id = $1 AND lower(primary_email) = $2";

// Clearing the token in the same statement spends it: a second click finds
// nothing.
const std::string& confirmSQL() {
  // The update reaches only a row whose token hash matches and is still fresh, through
  // freshToken().
  static const std::string sql =
      "UPDATE portal_digest_aliases SET confirmed = true, confirmed_at = NOW(), confirmation_token = NULL,"
      " confirmation_sent_at = NULL" + freshToken() + " RETURNING " + columns();
  return sql;
}

const std::string& pendingSQL() {
  static const std::string sql = "SELECT " + columns() + " FROM portal_digest_aliases" + freshToken();
  return sql;
}

// Only ASCII letters are lower-cased, after surrounding white space is trimmed.
std::string normalize(std::string_view s) { return LowerASCII(TrimSpace(s)); }

// C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The i + 1 bound check means a trailing lone 0xC2 byte is not flagged.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

Error invalid(std::string_view reason) { return Error(kInvalid, "invalid alias: " + std::string(reason)); }

// RFC 5322 atext: the characters of a dot-atom besides the dots.
bool isAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool isDotAtom(std::string_view s) {
  // Rejecting a leading dot first means s[i - 1] below is never read at i = 0, because s[0] is
  // then not a dot.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!isAtext(s[i])) {
      return false;
    }
  }
  return true;
}

bool isHostLabel(std::string_view l) {
  // Labels follow the letter-digit-hyphen rule: 1 to 63 characters, no hyphen at either end, and
  // no underscore.
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

Result<std::string> newToken() {
  // 32 bytes encode to 43 characters of URL-safe base64 without padding, so the token fits a query
  // string as it is.
  auto raw = crypto::RandomBytes(32);
  if (!raw) return Fail(raw.error());
  return crypto::Base64Encode(*raw, crypto::Alphabet::URL, crypto::Padding::Without);
}

// Only this hex digest is stored, so the database never holds a token that could be clicked.
std::string hashToken(std::string_view token) { return crypto::SHA256Hex(token); }

bool isAddrSpec(std::string_view s) {
  if (s.size() > 254) return false;
  // The split is at the first "@". A second "@" ends up in the domain and fails isHostLabel.
  const size_t at = s.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.size() > 64 || !isDotAtom(local)) return false;
  if (domain.size() > 253) return false;
  size_t labels = 0;
  for (size_t start = 0;;) {
    const size_t dot = domain.find('.', start);
    if (!isHostLabel(domain.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

Result<std::vector<Alias>> PGRepo::ListByPrimary(const Context& ctx, std::string_view primary) {
  const std::string p = normalize(primary);
  std::vector<Alias> out;
  // An empty primary gives an empty list without running a query.
  if (p.empty()) return out;
  return database::ScanRecords<Alias>(pool_->Query(ctx, listSQL(), {p}));
}

Result<std::vector<std::string>> PGRepo::ConfirmedAliases(const Context& ctx, std::string_view primary) {
  const std::string p = normalize(primary);
  std::vector<std::string> out;
  if (p.empty()) return out;
  auto rows = pool_->Query(ctx, kConfirmedSQL, {p});
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    // Rows whose alias is NULL are skipped.
    if (row.IsNull(0)) continue;
    out.emplace_back(row.Text(0));
  }
  return out;
}

Result<Created> PGRepo::Create(const Context& ctx, std::string_view primary, std::string_view alias,
                               int64_t maxPerPrimary) {
  const std::string p = normalize(primary);
  const std::string a = normalize(alias);
  if (p.empty() || p.find('@') == std::string::npos) return Fail(invalid("primary missing"));
  if (a.empty() || a.find('@') == std::string::npos || hasControl(a))
    return Fail(invalid("alias must look like an email address"));
  // The address becomes the To header of a sendmail -t mail: anything but a
  // single plain address could add recipients.
  if (!isAddrSpec(a)) {
    return Fail(invalid("alias must be exactly one address like name@example.com, without display name, list, "
                        "group, comment, angle brackets or quotes"));
  }
  if (a == p) return Fail(kSameAddress);
  // The token is made before the transaction, so a failure to get randomness leaves no row behind.
  auto token = newToken();
  if (!token) return Fail(token.error());
  std::optional<Alias> stored;
  auto st = pool_->Tx(ctx, [&](database::Conn& c) -> Status {
    if (auto r = c.Exec(ctx, kLockPrimarySQL, {p}); !r) return Fail(r.error());
    auto n = c.QueryRow(ctx, kCountOthersSQL, {p, a});
    if (!n) return Fail(n.error());
    // The pair being requested is not counted. With a limit of 3 and aliases x, y and z, a new w
    // is refused because 3 others exist, while asking for x again is allowed because 2 others
    // exist.
    if (n->Int64(0) >= maxPerPrimary) {
      return Fail(Error(kLimitReached, fmt::format("alias limit reached: at most {} aliases per user", maxPerPrimary)));
    }
    auto rec = database::ScanOne<Alias>(c.QueryRow(ctx, createSQL(), {p, a, hashToken(*token)}));
    if (!rec) return Fail(rec.error());
    stored = std::move(*rec);
    return Ok();
  });
  if (!st) return Fail(st.error());
  // stored is set whenever the transaction succeeded. The caller gets the row plus the plain
  // token, which is never stored.
  return Created{std::move(*stored), std::move(*token)};
}

Status PGRepo::Delete(const Context& ctx, int64_t id, std::string_view primary) {
  auto n = pool_->Exec(ctx, kDeleteSQL, {id, normalize(primary)});
  if (!n) return Fail(n.error());
  // Zero rows covers both an unknown id and a row that belongs to another primary, and both give
  // kNotFound.
  if (*n == 0) return Fail(kNotFound);
  return Ok();
}

Result<Alias> PGRepo::Pending(const Context& ctx, std::string_view token) {
  // The token is trimmed before hashing. An empty token gives kNotFound without a query, and so
  // does a token with no fresh row.
  const std::string_view t = TrimSpace(token);
  if (t.empty()) return Fail(kNotFound);
  return database::ScanOne<Alias>(pool_->QueryRow(ctx, pendingSQL(), {hashToken(t)}), kNotFound);
}

Result<Alias> PGRepo::Confirm(const Context& ctx, std::string_view token) {
  const std::string_view t = TrimSpace(token);
  if (t.empty()) return Fail(kNotFound);
  // After a successful confirm the token is gone, so repeating this call yields kNotFound.
  return database::ScanOne<Alias>(pool_->QueryRow(ctx, confirmSQL(), {hashToken(t)}), kNotFound);
}

std::shared_ptr<PGRepo> New(std::shared_ptr<database::Pool> pool) { return std::make_shared<PGRepo>(std::move(pool)); }

}  // namespace orvane::portalaliases
