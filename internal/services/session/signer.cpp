/*
 * Issues and verifies session tokens: Issue encodes the claims as JSON, signs those bytes with
 * HMAC-SHA-256 under the signer's secret and joins the base64url payload and MAC with a dot, and
 * Verify undoes this, checking the MAC before it trusts anything in the payload. Both read the
 * time through now(), so a clock set in Now governs Iat, Exp and the expiry check alike. The two
 * public constructors differ only in default secret file, audience and lifetime, and both get the
 * key from loadOrCreateSecret.
 */
#include "internal/services/session/signer.hpp"

#include <utility>

#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json/record.hpp"

namespace orvane::session {

namespace {

namespace crypto = platform::crypto;
namespace json = platform::json;

std::string b64(std::string_view data) {
  return crypto::Base64Encode(data, crypto::Alphabet::URL, crypto::Padding::Without);
}

// Strict: no padding, no foreign characters, and only the canonical
// encoding, so a token has exactly one accepted spelling.
Result<std::string> unb64(std::string_view text) {
  return crypto::Base64Decode(text, crypto::Alphabet::URL, crypto::Padding::Without,
                              crypto::TrailingBits::Reject);
}

// An empty audience means admin on both sides, so an admin token whose "aud" was left out of the
// JSON still matches an admin signer.
std::string_view effectiveAudience(std::string_view aud) {
  return aud.empty() ? kAdminAudience : aud;
}

// Examples: "key" gives ".", "/key" gives "/", and "/etc/orvane/secret/session.key" gives
// "/etc/orvane/secret".
std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<Signer> newSigner(std::string path, std::string_view fallback, std::string_view audience,
                         std::chrono::seconds ttl) {
  if (path.empty()) path = fallback;
  auto secret = loadOrCreateSecret(path);
  if (!secret) return Fail(secret.error());
  Signer s;
  s.Secret = std::move(*secret);
  s.Audience = audience;
  s.TTL = ttl;
  return s;
}

}  // namespace

platform::Time Signer::now() const { return Now ? Now() : platform::Time::Now(); }

Result<Issued> Signer::Issue(std::string_view actor) const {
  const platform::Time t = now();
  Issued out;
  out.Claims.Actor = actor;
  out.Claims.Aud = effectiveAudience(Audience);
  out.Claims.Iat = t.UnixSeconds();
  out.Claims.Exp = t.Add(TTL).UnixSeconds();
  const std::string payload = json::Encode(out.Claims);
  const auto mac = crypto::HMACSHA256(Secret, payload);
  out.Text = b64(payload) + "." + b64(crypto::Bytes(mac));
  return out;
}

Result<Token> Signer::Verify(std::string_view text) const {
  const auto dot = text.find('.');
  // Splits at the first dot and refuses a missing dot or an empty part, such as ".abc" or "abc.".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return Fail(kInvalidToken);
  auto payload = unb64(text.substr(0, dot));
  auto mac = unb64(text.substr(dot + 1));
  if (!payload || !mac) return Fail(kInvalidToken);
  const auto want = crypto::HMACSHA256(Secret, *payload);
  // The MAC is checked before the JSON is parsed, so an unsigned payload never reaches the
  // decoder; the constant-time compare hides how much of a wrong MAC matched.
  if (!crypto::ConstantTimeEqual(*mac, crypto::Bytes(want))) return Fail(kInvalidToken);
  auto tok = json::Decode<Token>(*payload);
  if (!tok) return Fail(kInvalidToken);
  // Exp itself already counts as expired: with a 24-hour TTL and Iat 1000, Exp is 87400 and the
  // token fails from second 87400 on.
  if (now().UnixSeconds() >= tok->Exp) return Fail(kTokenExpired);
  if (effectiveAudience(tok->Aud) != effectiveAudience(Audience)) return Fail(kAudienceMismatch);
  return *tok;
}

Result<std::string> loadOrCreateSecret(const std::string& path) {
  auto existing = platform::fs::ReadFile(path);
  if (!existing) {
    if (auto st = platform::fs::MkdirAll(parentDir(path), 0700); !st) return Fail(st.error());
    auto fresh = crypto::RandomBytes(kSecretSize);
    if (!fresh) return Fail(fresh.error());
    if (auto st = platform::fs::WriteFile(path, *fresh, 0600); !st) return Fail(st.error());
    return fresh;
  }
  // A longer file is accepted and only its first 32 bytes become the key.
  if (existing->size() < kSecretSize) return Failf("{} is shorter than {} bytes", path, kSecretSize);
  existing->resize(kSecretSize);
  return existing;
}

Result<Signer> NewSignerFromPath(std::string path) {
  return newSigner(std::move(path), kDefaultSecretPath, kAdminAudience, kAdminTTL);
}

Result<Signer> NewPortalSignerFromPath(std::string path) {
  return newSigner(std::move(path), kDefaultPortalSecretPath, kPortalAudience, kPortalTTL);
}

}  // namespace orvane::session
