/*
 * Builds the session answers shared by both sign-in flows and reads their token. readSessionToken
 * looks in the named cookie before the bearer header, and signedIn and signedOut set and clear a
 * cookie of that same name, so every caller must pass one name to all three. The throttling
 * helpers give 429 and 503 answers whose Retry-After is a count of whole seconds.
 */
#include "internal/handlers/sessions.hpp"

#include <string>

#include "internal/platform/json/object.hpp"
#include "internal/services/signin/signin.hpp"

namespace orvane::handlers {

namespace json = platform::json;

std::optional<session::Token> readSessionToken(const http::Request& req, const session::Signer* signer,
                                               std::string_view cookie) {
  // Without a signer nothing can be verified, so neither source is read.
  if (signer == nullptr) return std::nullopt;
  if (auto c = req.Cookie(cookie); c && !c->empty()) {
    // A cookie that fails verification does not end the lookup; the bearer header is still tried.
    if (auto tok = signer->Verify(*c)) return *tok;
  }
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view h = req.Header().Get("Authorization");
  // The prefix match is case-sensitive, so "bearer <token>" is not read.
  if (h.starts_with(kBearer)) {
    if (auto tok = signer->Verify(h.substr(kBearer.size()))) return *tok;
  }
  return std::nullopt;
}

http::Response signedIn(const http::Request& req, std::string_view cookie, const session::Signer& signer,
                        const session::Issued& issued, std::string_view actor) {
  auto res = http::Response::JSON(200, json::Object{
                                           {"actor", std::string(actor)},
                                           {"expires_at", issued.Claims.Exp},
                                           {"token", issued.Text},
                                       }.Encode());
  http::Cookie c;
  c.Name = std::string(cookie);
  c.Value = issued.Text;
  c.Path = "/";
  // Max-Age is the raw count of the signer's TTL, narrowed to int, so the cookie ends together
  // with the token.
  c.MaxAge = static_cast<int>(signer.TTL.count());
  // Plain-HTTP access still gets a cookie; only the flag that keeps the browser from sending it
  // over plain HTTP is left off.
  c.Secure = req.TLS() || req.Header().Get("X-Forwarded-Proto") == "https";
  c.HttpOnly = true;
  c.SameSite = "Strict";
  res.SetCookie(c);
  return res;
}

http::Response signedOut(std::string_view cookie) {
  auto res = http::Response::JSON(200, json::Object{{"status", "ok"}}.Encode());
  http::Cookie c;
  c.Name = std::string(cookie);
  c.Path = "/";
  c.MaxAge = -1;  // written as Max-Age=0: delete now
  c.HttpOnly = true;
  res.SetCookie(c);
  return res;
}

http::Response currentSession(const session::Token* tok) {
  if (tok == nullptr) return http::ErrorJSON(401, "not_authenticated");
  return http::Response::JSON(200, json::Object{
                                       {"actor", tok->Actor},
                                       {"expires_at", tok->Exp},
                                   }.Encode());
}

std::string clientAddress(const http::Request& req) { return signin::HostOf(req.RemoteAddr()); }

http::Response tooManyAttempts(std::chrono::seconds retryAfter) {
  auto res = http::ErrorJSON(429, "too_many_attempts");
  // The header is the integer count of seconds: 90 s gives "Retry-After: 90".
  res.Header.Set("Retry-After", std::to_string(retryAfter.count()));
  return res;
}

http::Response signInBusy() {
  auto res = http::ErrorJSON(503, "sign_in_busy");
  res.Header.Set("Retry-After", std::to_string(signin::kBusyRetryAfter.count()));
  return res;
}

}  // namespace orvane::handlers
