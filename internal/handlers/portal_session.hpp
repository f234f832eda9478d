#pragma once
// The portal's sign-in, sign-out and current user.
#include <chrono>
#include <memory>
#include <string>

#include "internal/handlers/portal.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/domains/repo.hpp"
#include "internal/services/signin/signin.hpp"

namespace orvane::handlers {

// Time given to the IMAP server for the whole sign-in exchange.
inline constexpr std::chrono::seconds kPortalIMAPTimeout{10};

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

class PortalSessionHandler {
 public:
  struct Deps {
    std::shared_ptr<domains::Repo> Domains{};
    std::shared_ptr<audit::Repo> Audit{};     // null: sign-ins are not audited
    const session::Signer* Signer = nullptr;  // the portal signer; must outlive the handler
    // Limits of the sign-in route; unset means a guard of its own with the
    // default limits.
    std::shared_ptr<signin::Guard> SignIn{};
  };
  explicit PortalSessionHandler(Deps deps);

  // POST /portal/auth and /portal/logout, and GET /portal/me behind the
  // session check, on the engine's root group g. The handler must outlive
  // the engine.
  void Register(http::Group& g);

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

 private:
  std::shared_ptr<domains::Repo> domains_;
  std::shared_ptr<audit::Repo> audit_;
  const session::Signer* signer_;
  std::shared_ptr<signin::Guard> signIn_;
};

}  // namespace orvane::handlers
