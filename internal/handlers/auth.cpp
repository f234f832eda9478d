#include "internal/handlers/auth.hpp"

#include "internal/handlers/binding.hpp"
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

// Secure when the client reached us over TLS, directly or through a proxy
// that says so in exactly these words.
bool overTLS(const http::Request& req) {
  return req.TLS() || req.Header().Get("X-Forwarded-Proto") == "https";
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
  auto res = http::Response::JSON(200, json::Object{
                                           {"actor", st->AdminEmail},
                                           {"expires_at", issued->Claims.Exp},
                                           {"token", issued->Text},
                                       }.Encode());
  http::Cookie c;
  c.Name = std::string(kSessionCookie);
  c.Value = issued->Text;
  c.Path = "/";
  c.MaxAge = static_cast<int>(signer_->TTL.count());
  c.Secure = overTLS(req);
  c.HttpOnly = true;
  c.SameSite = "Strict";
  res.SetCookie(c);
  return res;
}

http::Response AuthHandler::Logout(http::Request&) {
  auto res = http::Response::JSON(200, json::Object{{"status", "ok"}}.Encode());
  http::Cookie c;
  c.Name = std::string(kSessionCookie);
  c.Path = "/";
  c.MaxAge = -1;  // written as Max-Age=0: delete now
  c.HttpOnly = true;
  res.SetCookie(c);
  return res;
}

http::Response AuthHandler::Me(http::Request& req) {
  const session::Token* tok = tokenFromContext(req);
  if (tok == nullptr) return http::ErrorJSON(401, "not_authenticated");
  return http::Response::JSON(200, json::Object{
                                       {"actor", tok->Actor},
                                       {"expires_at", tok->Exp},
                                   }.Encode());
}

}  // namespace orvane::handlers
