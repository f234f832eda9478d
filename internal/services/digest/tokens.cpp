// Link tokens: made here, stored by the runner as hashes, spent by the
// public action endpoint.
#include <string>
#include <string_view>

#include "internal/platform/crypto/crypto.hpp"
#include "internal/services/digest/digest.hpp"

namespace orvane::digest {

namespace crypto = platform::crypto;

namespace {

// Spends the token: only an unused one younger than 24 hours qualifies, and
// the conditional update lets exactly one of two racing requests have it.
constexpr std::string_view kConsumeSQL =
    "UPDATE portal_digest_tokens SET used_at = NOW() "
    "WHERE token_hash = $1 AND used_at IS NULL AND created_at > NOW() - INTERVAL '24 hours' "
    "RETURNING email, action, COALESCE(entry_id, 0)";
// The same rows, read only: a link opened by a mail scanner spends nothing.
constexpr std::string_view kCheckSQL =
    "SELECT email, action, COALESCE(entry_id, 0) FROM portal_digest_tokens "
    "WHERE token_hash = $1 AND used_at IS NULL AND created_at > NOW() - INTERVAL '24 hours'";

// Query escaping: unreserved characters stay, a space becomes "+",
// every other byte is %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      out.push_back(c);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    }
  }
  return out;
}

// The token row of a spend or check; no row is kTokenNotFound.
Result<ConsumedToken> tokenRow(Result<database::Row> row) {
  if (!row) return Fail(row.error().Is(database::kNoRows) ? row.error().Also(kTokenNotFound) : row.error());
  return ConsumedToken{std::string(row->Text(0)), std::string(row->Text(1)), row->Int64(2)};
}

}  // namespace

Result<std::string> NewToken() {
  auto raw = crypto::RandomBytes(32);
  if (!raw) return Fail(raw.error());
  return crypto::Base64Encode(*raw, crypto::Alphabet::URL, crypto::Padding::Without);
}

std::string HashToken(std::string_view raw) { return crypto::SHA256Hex(raw); }

std::string ActionLink(std::string_view portalBase, std::string_view action, int64_t entryID,
                       std::string_view token) {
  while (!portalBase.empty() && portalBase.back() == '/') portalBase.remove_suffix(1);
  std::string out(portalBase);
  out += "/portal/digest/action?action=";
  out += queryEscape(action);
  out += "&id=";
  out += std::to_string(entryID);
  out += "&token=";
  out += queryEscape(token);
  return out;
}

Result<ConsumedToken> ConsumeToken(const Context& ctx, database::Pool& pool, std::string_view rawToken) {
  return tokenRow(pool.QueryRow(ctx, kConsumeSQL, {HashToken(rawToken)}));
}

Result<ConsumedToken> CheckToken(const Context& ctx, database::Pool& pool, std::string_view rawToken) {
  return tokenRow(pool.QueryRow(ctx, kCheckSQL, {HashToken(rawToken)}));
}

}  // namespace orvane::digest
