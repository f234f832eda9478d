/*
 * Shared pieces of the portal handlers. The session middleware stores the verified token on the
 * request. The other helpers read that token back, derive the user from it and write audit
 * entries.
 */
#include "internal/handlers/portal.hpp"

#include <any>
#include <utility>

#include "internal/handlers/sessions.hpp"
#include "internal/platform/text.hpp"

namespace orvane::handlers {

http::Middleware portalSession(const session::Signer* signer) {
  return [signer](http::Request& req, const http::Handler& next) {
    auto tok = readSessionToken(req, signer, kPortalCookie);
    if (!tok) return http::ErrorJSON(401, "not_authenticated");
    req.Set(kPortalTokenKey, std::move(*tok));
    return next(req);
  };
}

const session::Token* portalToken(const http::Request& req) {
  const std::any* v = req.Get(kPortalTokenKey);
  // The pointer form of any_cast yields null when the stored value is not a session::Token.
  return v == nullptr ? nullptr : std::any_cast<session::Token>(v);
}

std::string portalUser(const http::Request& req) {
  const session::Token* tok = portalToken(req);
  if (tok == nullptr) throw std::logic_error("portal handler: no session token");
  // Trimming and lower-casing turn tokens that differ only in case or surrounding spaces into one
  // user name.
  return LowerASCII(TrimSpace(tok->Actor));
}

http::Response portalNotFound() { return http::ErrorJSON(404, "not_found"); }

void portalAudit(audit::Repo* repo, const Context& ctx, std::string actor, std::string action, std::string subject,
                 platform::json::RawJSON detail) {
  if (repo == nullptr) return;
  audit::Entry e;
  e.Actor = std::move(actor);
  e.Action = std::move(action);
  e.Subject = std::move(subject);
  e.Detail = std::move(detail);
  (void)repo->Log(ctx, e);
}

}  // namespace orvane::handlers
