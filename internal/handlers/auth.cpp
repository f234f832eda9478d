/*
 * Handles administrator sign-in. The body is bound and checked, setup must be complete, and the
 * failure guard may refuse early. The password hash is then checked while holding a bounded slot,
 * and a session is issued and set as a cookie. Sign-out and the current-session answer go to the
 * shared session helpers.
 */
#include "internal/handlers/auth.hpp"

#include "internal/handlers/binding.hpp"
#include "internal/handlers/sessions.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/setup/password.hpp"
#include "internal/services/setup/validate.hpp"

namespace orvane::handlers {

namespace {

namespace json = platform::json;

// Built once on first use; both fields are required, and rule failures name "loginRequest".
const RuleTable<loginRequest>& loginRules() {
  static const RuleTable<loginRequest> table{"loginRequest", {
      {"Email", &loginRequest::Email, {Required()}},
      {"Password", &loginRequest::Password, {Required()}},
  }};
  return table;
}

}  // namespace

void AuthHandler::Register(http::Group& g) {
  g.POST("/auth/login", [this](http::Request& r) { return Login(r); });
  g.POST("/auth/logout", [this](http::Request& r) { return Logout(r); });
  g.GET("/auth/me", [this](http::Request& r) { return Me(r); });
}

http::Response AuthHandler::Login(http::Request& req) {
  auto in = Bind(req, loginRules());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  auto st = store_.Load();
  if (!st) return http::ErrorJSON(500, st.error().Text());
  if (!st->Completed) return http::ErrorJSON(503, "setup_required");

  const std::string client = clientAddress(req);
  // Trimmed and lower-cased, so " Admin@X " and "admin@x" count against the same account in the
  // guard and compare alike below.
  const std::string account = LowerASCII(TrimSpace(in->Email));
  // Checked before any password work, so a refused caller costs no hash.
  if (auto wait = guard_->Failures.RetryAfter(client, account); wait.count() > 0) return tooManyAttempts(wait);

  // The hash is checked for unknown addresses too, so the answer time does
  // not tell whether the address was the administrator's. bcrypt is slow on
  // purpose: only a few run at once, the other handler threads stay free.
  auto slot = guard_->Running.TryAcquire();
  if (!slot) return signInBusy();
  const bool passwordOK = setup::CheckPassword(st->AdminPasswordHash, in->Password);
  // The slot is released right after the check, so it is held only while the hash runs.
  slot.reset();
  const bool emailOK = EqualFoldASCII(account, st->AdminEmail);
  if (!emailOK || !passwordOK) {
    guard_->Failures.Failed(client, account);
    return http::ErrorJSON(401, "invalid_credentials");
  }
  // Success is reported for the account only; the client address is not passed.
  guard_->Failures.Succeeded(account);

  auto issued = signer_->Issue(st->AdminEmail);
  if (!issued) return http::ErrorJSON(500, issued.error().Text());
  return signedIn(req, kSessionCookie, *signer_, *issued, st->AdminEmail);
}

http::Response AuthHandler::Logout(http::Request&) { return signedOut(kSessionCookie); }

http::Response AuthHandler::Me(http::Request& req) { return currentSession(tokenFromContext(req)); }

}  // namespace orvane::handlers
