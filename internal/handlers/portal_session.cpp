#include "internal/handlers/portal_session.hpp"

#include <utility>

#include "internal/handlers/binding.hpp"
#include "internal/handlers/sessions.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/mailauth/mailauth.hpp"

namespace orvane::handlers {

namespace {

const RuleTable<portalLoginRequest>& portalLoginRules() {
  static const RuleTable<portalLoginRequest> table{"portalLoginRequest", {
      {"Email", &portalLoginRequest::Email, {Required()}},
      {"Password", &portalLoginRequest::Password, {Required()}},
  }};
  return table;
}

}  // namespace

PortalSessionHandler::PortalSessionHandler(Deps d)
    : domains_(std::move(d.Domains)),
      audit_(std::move(d.Audit)),
      signer_(d.Signer),
      signIn_(d.SignIn ? std::move(d.SignIn) : std::make_shared<signin::Guard>(signin::kPortalConcurrent)) {}

void PortalSessionHandler::Register(http::Group& g) {
  // Public: no session needed.
  g.POST("/portal/auth", [this](http::Request& r) { return Login(r); });
  g.POST("/portal/logout", [this](http::Request& r) { return Logout(r); });

  auto s = g.Sub("/portal", {portalSession(signer_)});
  s.GET("/me", [this](http::Request& r) { return Me(r); });
}

http::Response PortalSessionHandler::Login(http::Request& req) {
  auto in = Bind(req, portalLoginRules());
  if (!in) return http::ErrorJSON(400, in.error().Text());

  const std::string address = LowerASCII(TrimSpace(in->Email));
  const size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at == address.size() - 1) return http::ErrorJSON(400, "invalid email");

  const std::string client = clientAddress(req);
  if (auto wait = signIn_->Failures.RetryAfter(client, address); wait.count() > 0) return tooManyAttempts(wait);

  // Missing, unreadable, inactive or not set up for IMAP sign-in all look
  // the same, and none of them reaches an IMAP server.
  auto domain = domains_->GetByName(req.Ctx(), std::string_view(address).substr(at + 1));
  if (!domain || !domain->Active || !domain->IMAPAuthEnabled || domain->IMAPHost.empty()) {
    return http::ErrorJSON(401, "portal_not_available");
  }

  const mailauth::Endpoint ep{
      .Host = domain->IMAPHost,
      .Port = domain->IMAPPort,
      .TLS = domain->IMAPTLS,
      .SkipVerify = domain->IMAPSkipVerify,
      .Timeout = kPortalIMAPTimeout,
  };
  // A server that never answers holds this thread for the whole time-out,
  // so only a few checks run at once; the rest are turned away at once.
  auto slot = signIn_->Running.TryAcquire();
  if (!slot) return signInBusy();
  auto checked = mailauth::Authenticate(req.Ctx(), ep, address, in->Password);
  slot.reset();
  // The reason for a failure is neither answered nor logged: it may carry
  // what the server said about the credentials. Only a refused password
  // counts as a failed attempt; an unreachable server is not the client's.
  if (!checked) {
    if (checked.error().Is(mailauth::kAuthFailed)) {
      signIn_->Failures.Failed(client, address);
      return http::ErrorJSON(401, "invalid_credentials");
    }
    return http::ErrorJSON(502, "imap_unreachable");
  }
  signIn_->Failures.Succeeded(address);

  auto issued = signer_->Issue(address);
  if (!issued) return http::ErrorJSON(500, issued.error().Text());

  auto res = signedIn(req, kPortalCookie, *signer_, *issued, address);

  portalAudit(audit_.get(), req.Ctx(), address, "portal.login", address);  // the sign-in stands either way
  return res;
}

http::Response PortalSessionHandler::Logout(http::Request&) { return signedOut(kPortalCookie); }

http::Response PortalSessionHandler::Me(http::Request& req) { return currentSession(portalToken(req)); }

}  // namespace orvane::handlers
