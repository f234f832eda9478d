#include "internal/handlers/portal.hpp"

#include <any>
#include <utility>

#include "internal/handlers/binding.hpp"
#include "internal/handlers/sessions.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/mailauth/mailauth.hpp"

namespace orvane::handlers {

namespace {

namespace json = platform::json;

const RuleTable<portalLoginRequest>& portalLoginRules() {
  static const RuleTable<portalLoginRequest> table{"portalLoginRequest", {
      {"Email", &portalLoginRequest::Email, {Required()}},
      {"Password", &portalLoginRequest::Password, {Required()}},
  }};
  return table;
}

}  // namespace

PortalHandler::PortalHandler(PortalDeps d)
    : domains_(std::move(d.Domains)),
      quarantine_(std::move(d.Quarantine)),
      audit_(std::move(d.Audit)),
      signer_(d.Signer),
      pool_(std::move(d.Pool)),
      filters_(std::move(d.Filters)),
      prefs_(std::move(d.Prefs)),
      aliases_(std::move(d.Aliases)),
      aliasMailer_(std::move(d.AliasMailer)),
      newContext_(std::move(d.NewContext)),
      signIn_(d.SignIn ? std::move(d.SignIn) : std::make_shared<signin::Guard>(signin::kPortalConcurrent)),
      limits_(d.Limits) {}

void PortalHandler::Register(http::Group& g) {
  auto h = [this](http::Response (PortalHandler::*fn)(http::Request&)) {
    return [this, fn](http::Request& r) { return (this->*fn)(r); };
  };

  // Public: no session needed.
  g.POST("/portal/auth", h(&PortalHandler::Login));
  g.POST("/portal/logout", h(&PortalHandler::Logout));
  g.GET("/portal/aliases/confirm", h(&PortalHandler::ConfirmAlias));
  g.POST("/portal/aliases/confirm", h(&PortalHandler::PerformAliasConfirm));

  // Behind the portal session check.
  auto s = g.Sub("/portal", {middleware()});
  s.GET("/me", h(&PortalHandler::Me));
  s.GET("/quarantine", h(&PortalHandler::List));
  s.GET("/quarantine/:id", h(&PortalHandler::Get));
  s.GET("/quarantine/:id/body", h(&PortalHandler::DownloadBody));
  s.POST("/quarantine/:id/release", h(&PortalHandler::Release));
  s.POST("/quarantine/:id/discard", h(&PortalHandler::Discard));
  s.GET("/sender-filters", h(&PortalHandler::ListSenderFilters));
  s.POST("/sender-filters", h(&PortalHandler::CreateSenderFilter));
  s.PUT("/sender-filters/:id", h(&PortalHandler::UpdateSenderFilter));
  s.DELETE("/sender-filters/:id", h(&PortalHandler::DeleteSenderFilter));
  s.GET("/content-filters", h(&PortalHandler::ListContentFilters));
  s.POST("/content-filters", h(&PortalHandler::CreateContentFilter));
  s.PUT("/content-filters/:id", h(&PortalHandler::UpdateContentFilter));
  s.DELETE("/content-filters/:id", h(&PortalHandler::DeleteContentFilter));
  s.GET("/prefs", h(&PortalHandler::GetPrefs));
  s.PUT("/prefs", h(&PortalHandler::UpdatePrefs));
  s.GET("/aliases", h(&PortalHandler::ListAliases));
  s.POST("/aliases", h(&PortalHandler::CreateAlias));
  s.DELETE("/aliases/:id", h(&PortalHandler::DeleteAlias));
}

std::optional<session::Token> PortalHandler::readToken(const http::Request& req) const {
  return readSessionToken(req, signer_, kPortalCookie);
}

const session::Token* PortalHandler::tokenFromCtx(const http::Request& req) {
  const std::any* v = req.Get(kPortalTokenKey);
  return v == nullptr ? nullptr : std::any_cast<session::Token>(v);
}

http::Middleware PortalHandler::middleware() const {
  return [this](http::Request& req, const http::Handler& next) {
    auto tok = readToken(req);
    if (!tok) return http::ErrorJSON(401, "not_authenticated");
    req.Set(kPortalTokenKey, std::move(*tok));
    return next(req);
  };
}

http::Response PortalHandler::Login(http::Request& req) {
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

  if (audit_) {
    audit::Entry e;
    e.Actor = address;
    e.Action = "portal.login";
    e.Subject = address;
    (void)audit_->Log(req.Ctx(), e);  // the sign-in stands either way
  }
  return res;
}

http::Response PortalHandler::Logout(http::Request&) { return signedOut(kPortalCookie); }

http::Response PortalHandler::Me(http::Request& req) { return currentSession(tokenFromCtx(req)); }

}  // namespace orvane::handlers
