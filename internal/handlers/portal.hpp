#pragma once
// /portal: the end-user quarantine portal. Mailbox owners sign in with their
// own mail address and password, checked by one IMAP LOGIN against their
// domain's IMAP server, and get a short-lived portal token (cookie
// "orvane_portal" or bearer header). Four handlers serve it, one per area:
// sign-in (portal_session), quarantine (portal_quarantine), filter rules
// (portal_filters), preferences and aliases (portal_prefs). What they share
// is here. Registered only with a database pool and a portal signer.
//
// Anything that is not the signed-in user's (another mailbox's message,
// filter or alias, an administrator's rule) answers 404 "not_found",
// exactly like an id that does not exist.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/platform/context.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/session/signer.hpp"
#include "internal/services/session/token.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// The portal session cookie, and the request key under which the session
// check keeps the verified portal token (a session::Token).
inline constexpr std::string_view kPortalCookie = "orvane_portal";
inline constexpr const char* kPortalTokenKey = "orvane_portal_token";

// How much one portal user may keep: sender and content rules together, and
// alias addresses (pending ones included). Beyond that a create answers 409.
struct PortalLimits {
  int64_t MaxFilters = 200;  // ORVANE_PORTAL_MAX_FILTERS
  int64_t MaxAliases = 20;   // ORVANE_PORTAL_MAX_ALIASES
};

// The portal session check in front of the signed-in routes: a request with
// a token the portal signer verifies (the cookie when present, non-empty and
// valid, else an "Authorization: Bearer <token>" header) passes with the
// token kept under kPortalTokenKey; any other ends with 401
// "not_authenticated". The signer must outlive the engine.
http::Middleware portalSession(const session::Signer* signer);

// The token the session check verified for this request, or null.
const session::Token* portalToken(const http::Request& req);

// The signed-in user: the verified token's actor, trimmed and lower-cased.
// Only for routes behind the session check (a logic error elsewhere).
std::string portalUser(const http::Request& req);

// 404 {"error": "not_found"}.
http::Response portalNotFound();

// One audit entry with the portal user (or the confirming alias) as actor;
// skipped without an audit repository, and a failure is dropped: the change
// stands either way.
void portalAudit(audit::Repo* repo, const Context& ctx, std::string actor, std::string action, std::string subject,
                 platform::json::RawJSON detail = {});

// A route whose repository the program did not provide is a wiring fault.
template <typename T>
T& portalRepo(const std::shared_ptr<T>& p) {
  if (!p) throw std::logic_error("portal handler: repository missing");
  return *p;
}

}  // namespace orvane::handlers
