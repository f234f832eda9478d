#include "internal/handlers/auth.hpp"

#include "internal/handlers/binding.hpp"
#include "internal/handlers/sessions.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/services/setup/password.hpp"
#include "internal/services/setup/validate.hpp"

namespace orvane::handlers {

namespace {

namespace json = platform::json;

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

  // The hash is checked for unknown addresses too, so the answer time does
  // not tell whether the address was the administrator's.
  const bool passwordOK = setup::CheckPassword(st->AdminPasswordHash, in->Password);
  const bool emailOK = setup::equalFoldASCII(setup::trimSpace(in->Email), st->AdminEmail);
  if (!emailOK || !passwordOK) return http::ErrorJSON(401, "invalid_credentials");

  auto issued = signer_->Issue(st->AdminEmail);
  if (!issued) return http::ErrorJSON(500, issued.error().Text());
  return signedIn(req, kSessionCookie, *signer_, *issued, st->AdminEmail);
}

http::Response AuthHandler::Logout(http::Request&) { return signedOut(kSessionCookie); }

http::Response AuthHandler::Me(http::Request& req) { return currentSession(tokenFromContext(req)); }

}  // namespace orvane::handlers
