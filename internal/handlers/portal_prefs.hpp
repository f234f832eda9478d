#pragma once
// The signed-in portal user's preferences and alias addresses, and the
// public page that confirms an alias.
#include <cstdint>
#include <memory>
#include <string>

#include "internal/handlers/portal.hpp"
#include "internal/services/portalaliases/aliases.hpp"
#include "internal/services/portalprefs/prefs.hpp"

namespace orvane::handlers {

class PortalPrefsHandler {
 public:
  struct Deps {
    std::shared_ptr<portalprefs::Repo> Prefs{};
    std::shared_ptr<portalaliases::Repo> Aliases{};
    std::shared_ptr<portalaliases::Mailer> AliasMailer{};
    std::shared_ptr<audit::Repo> Audit{};     // null: nothing is audited
    const session::Signer* Signer = nullptr;  // the portal signer; must outlive the handler
    int64_t MaxAliases = PortalLimits{}.MaxAliases;  // pending ones included
  };
  explicit PortalPrefsHandler(Deps deps);

  // GET and POST /portal/aliases/confirm (public), and /portal/prefs and
  // /portal/aliases behind the session check, on the engine's root group g.
  // The handler must outlive the engine.
  void Register(http::Group& g);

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
  void auditAs(const http::Request& req, const std::string& actor, std::string action, std::string subject,
               platform::json::RawJSON detail) const {
    portalAudit(audit_.get(), req.Ctx(), actor, std::move(action), std::move(subject), std::move(detail));
  }

  std::shared_ptr<portalprefs::Repo> prefs_;
  std::shared_ptr<portalaliases::Repo> aliases_;
  std::shared_ptr<portalaliases::Mailer> aliasMailer_;
  std::shared_ptr<audit::Repo> audit_;
  const session::Signer* signer_;
  int64_t maxAliases_;
};

}  // namespace orvane::handlers
