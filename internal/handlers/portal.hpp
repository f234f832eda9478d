#pragma once
// /portal: the end-user quarantine portal. Mailbox owners sign in with their
// own mail address and password, checked by one IMAP LOGIN against their
// domain's IMAP server, and get a short-lived portal token (cookie
// "orvane_portal" or bearer header). Registered only with a database pool
// and a portal signer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/domains/repo.hpp"
#include "internal/services/session/signer.hpp"
#include "internal/services/session/token.hpp"
#include "internal/services/signin/signin.hpp"

// The repositories of the signed-in routes; their headers are needed only
// where those routes are implemented.
namespace orvane::quarantine {
class Repo;
struct Message;
}
namespace orvane::mailfilters {
class Repo;
}
namespace orvane::portalprefs {
class Repo;
}
namespace orvane::portalaliases {
class Repo;
struct Mailer;
}

namespace orvane::handlers {

namespace http = platform::http;

// The portal session cookie, and the request key under which the session
// check keeps the verified portal token (a session::Token).
inline constexpr std::string_view kPortalCookie = "orvane_portal";
inline constexpr const char* kPortalTokenKey = "orvane_portal_token";

// Time given to the IMAP server for the whole sign-in exchange.
inline constexpr std::chrono::seconds kPortalIMAPTimeout{10};

// How much one portal user may keep: sender and content rules together, and
// alias addresses (pending ones included). Beyond that a create answers 409.
struct PortalLimits {
  int64_t MaxFilters = 200;  // ORVANE_PORTAL_MAX_FILTERS
  int64_t MaxAliases = 20;   // ORVANE_PORTAL_MAX_ALIASES
};

// Body of POST /portal/auth; both fields are required.
struct portalLoginRequest {
  std::string Email;
  std::string Password;
};

inline const auto kPortalLoginRequestFields = platform::json::Table<portalLoginRequest>{"portalLoginRequest", {
    {"email", &portalLoginRequest::Email},
    {"password", &portalLoginRequest::Password},
}};
inline const auto& TableOf(const portalLoginRequest*) { return kPortalLoginRequestFields; }

// What a PortalHandler works with, in this order. Absent members (null)
// are allowed where the routes say so: without Audit nothing is audited.
struct PortalDeps {
  std::shared_ptr<domains::Repo> Domains{};
  std::shared_ptr<quarantine::Repo> Quarantine{};
  std::shared_ptr<audit::Repo> Audit{};
  const session::Signer* Signer = nullptr;  // the portal signer; must outlive the handler
  std::shared_ptr<database::Pool> Pool{};
  std::shared_ptr<mailfilters::Repo> Filters{};
  std::shared_ptr<portalprefs::Repo> Prefs{};
  std::shared_ptr<portalaliases::Repo> Aliases{};
  std::shared_ptr<portalaliases::Mailer> AliasMailer{};
  // Parent of the contexts of work that must not end with the request;
  // unset means Context::Background().
  std::function<Context()> NewContext{};
  // Limits of the sign-in route; unset means a guard of its own with the
  // default limits.
  std::shared_ptr<signin::Guard> SignIn{};
  PortalLimits Limits{};
};

class PortalHandler {
 public:
  explicit PortalHandler(PortalDeps deps);

  // Every /portal route, on the engine's root group g. The handler must
  // outlive the engine.
  void Register(http::Group& g);

  // The portal session check in front of the signed-in routes: a request
  // with a token the portal signer verifies passes with the token kept
  // under kPortalTokenKey; any other ends with 401 "not_authenticated".
  http::Middleware middleware() const;
  // The request's portal token: the cookie when present, non-empty and
  // valid, else an "Authorization: Bearer <token>" header that verifies.
  std::optional<session::Token> readToken(const http::Request& req) const;
  // The token the session check verified for this request, or null.
  static const session::Token* tokenFromCtx(const http::Request& req);

  // POST /portal/auth: IMAP sign-in; 200 {"actor","expires_at","token"}
  // with the cookie; 400, 401 "portal_not_available" / "invalid_credentials",
  // 429 "too_many_attempts" after repeated refused passwords from the
  // address or for the account, 503 "sign_in_busy" while too many IMAP
  // checks run at once, 502 "imap_unreachable", 500.
  http::Response Login(http::Request& req);
  // POST /portal/logout: deletes the cookie; 200 {"status":"ok"}.
  http::Response Logout(http::Request& req);
  // GET /portal/me: 200 {"actor","expires_at"} of the verified token.
  http::Response Me(http::Request& req);

  // -- The signed-in user's own data ------------------------------------------
  // Anything that is not the user's (another mailbox's message, filter or
  // alias, an administrator's rule) answers 404 "not_found", exactly like
  // an id that does not exist.

  // GET /portal/quarantine: 200 {"messages": [...], "recipients": [...]};
  // query "limit" (1..500, else 100).
  http::Response List(http::Request& req);
  // GET /portal/quarantine/:id: 200 with the Message; 400 "invalid id"; 404.
  http::Response Get(http::Request& req);
  // GET /portal/quarantine/:id/body: the raw message as an attachment.
  http::Response DownloadBody(http::Request& req);
  // POST /portal/quarantine/:id/release: sends the message again, then
  // marks it released: 200; 502 when sendmail fails; 500 when it was no
  // longer held.
  http::Response Release(http::Request& req);
  // POST /portal/quarantine/:id/discard: 200; 500 when no longer held.
  http::Response Discard(http::Request& req);

  // Sender and content rules of the user: user_email is always the user's
  // address and domain_id is always dropped, whatever the body says.
  http::Response ListSenderFilters(http::Request& req);
  http::Response CreateSenderFilter(http::Request& req);
  http::Response UpdateSenderFilter(http::Request& req);
  http::Response DeleteSenderFilter(http::Request& req);
  http::Response ListContentFilters(http::Request& req);
  http::Response CreateContentFilter(http::Request& req);
  http::Response UpdateContentFilter(http::Request& req);
  http::Response DeleteContentFilter(http::Request& req);

  // GET /portal/prefs: 200 with the Prefs (created with defaults).
  http::Response GetPrefs(http::Request& req);
  // PUT /portal/prefs: replaces all six settings; 200 with the stored Prefs.
  http::Response UpdatePrefs(http::Request& req);

  // GET /portal/aliases: 200 {"aliases": [...]}, pending and confirmed.
  http::Response ListAliases(http::Request& req);
  // POST /portal/aliases {"alias_email"}: stores a pending alias and mails
  // the confirmation link to it: 201; 400 "same_address" or the validation
  // text; 502 {"alias","error"} when the mail could not be sent.
  http::Response CreateAlias(http::Request& req);
  // DELETE /portal/aliases/:id: 204; 404 "not_found".
  http::Response DeleteAlias(http::Request& req);
  // GET /portal/aliases/confirm?token=...: public; checks the token without
  // spending it and answers a page whose button POSTs the same query; 404
  // page for an unknown, spent or expired token.
  http::Response ConfirmAlias(http::Request& req);
  // POST /portal/aliases/confirm?token=...: public; confirms the alias and
  // answers an HTML page, 200 when the alias was confirmed, else 404.
  http::Response PerformAliasConfirm(http::Request& req);

 private:
  // The parent context for work that outlives the request.
  Context baseContext() const { return newContext_ ? newContext_() : Context::Background(); }

  // The addresses whose quarantine the signed-in user sees: their own,
  // then their confirmed aliases.
  std::vector<std::string> recipientSet(const http::Request& req, const std::string& user) const;
  // The message with the path's id if it belongs to the user, else the
  // answer (400 "invalid id", 404 "not_found").
  std::expected<quarantine::Message, http::Response> ownMessage(http::Request& req, const std::string& user) const;
  // One audit entry with the portal user as actor; skipped without an audit
  // repository, and a failure is dropped.
  void auditAs(const http::Request& req, const std::string& actor, std::string action, std::string subject,
               platform::json::RawJSON detail) const;

  std::shared_ptr<domains::Repo> domains_;
  std::shared_ptr<quarantine::Repo> quarantine_;
  std::shared_ptr<audit::Repo> audit_;
  const session::Signer* signer_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<mailfilters::Repo> filters_;
  std::shared_ptr<portalprefs::Repo> prefs_;
  std::shared_ptr<portalaliases::Repo> aliases_;
  std::shared_ptr<portalaliases::Mailer> aliasMailer_;
  std::function<Context()> newContext_;
  std::shared_ptr<signin::Guard> signIn_;
  PortalLimits limits_;
};

}  // namespace orvane::handlers
