#pragma once
// Signed, self-contained bearer tokens: base64url(payload JSON) "." base64url
// (HMAC-SHA-256 of the payload), both without padding. Verifying needs only
// the secret, no database. One signer per purpose (administrator, portal),
// each with its own secret file and audience, so neither accepts the other's
// tokens.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/errors.hpp"
#include "internal/platform/timefmt/time.hpp"
#include "internal/services/session/token.hpp"

namespace orvane::session {

inline const ErrorKind kInvalidToken{"invalid session token"};
inline const ErrorKind kTokenExpired{"session token expired"};
inline const ErrorKind kAudienceMismatch{"session token audience mismatch"};

inline constexpr std::string_view kAdminAudience = "admin";
inline constexpr std::string_view kPortalAudience = "portal";
inline constexpr std::string_view kDefaultSecretPath = "/etc/orvane/secret/session.key";
inline constexpr std::string_view kDefaultPortalSecretPath = "/etc/orvane/secret/portal-session.key";
inline constexpr size_t kSecretSize = 32;
inline constexpr std::chrono::hours kAdminTTL{24};
inline constexpr std::chrono::hours kPortalTTL{2};

// A token as issued: its text and the record it carries.
struct Issued {
  std::string Text;
  session::Token Claims;
};

// Immutable once built; Issue and Verify may run on any number of threads.
struct Signer {
  std::string Secret;                       // HMAC key, 32 bytes
  std::string Audience;                     // "" counts as "admin"
  std::function<platform::Time()> Now;      // unset: the wall clock
  std::chrono::seconds TTL{0};              // lifetime of issued tokens

  // A token for actor: Iat now, Exp now + TTL, both whole Unix seconds.
  Result<Issued> Issue(std::string_view actor) const;
  // The token's record, or one of kInvalidToken, kTokenExpired,
  // kAudienceMismatch.
  Result<Token> Verify(std::string_view text) const;

 private:
  platform::Time now() const;
};

// Signers over a secret file that is created on first use (32 random bytes,
// mode 0600, parent folders 0700). An empty path means the default file.
// A file shorter than 32 bytes is an error and is never replaced.
Result<Signer> NewSignerFromPath(std::string path);
Result<Signer> NewPortalSignerFromPath(std::string path);

// The first 32 bytes of the secret file, creating the file when it cannot
// be read.
Result<std::string> loadOrCreateSecret(const std::string& path);

}  // namespace orvane::session
