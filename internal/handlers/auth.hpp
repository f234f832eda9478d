#pragma once
// Administrator sign-in, sign-out and "who am I". Registered only when the
// administrator signer exists.
#include <memory>
#include <string>

#include "internal/handlers/gates.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/session/signer.hpp"
#include "internal/services/setup/store.hpp"
#include "internal/services/signin/signin.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// Body of POST /auth/login; reported as "loginRequest" by the rule messages.
struct loginRequest {
  std::string Email;
  std::string Password;
};

inline const auto kLoginRequestFields = platform::json::Table<loginRequest>{"loginRequest", {
    {"email", &loginRequest::Email},
    {"password", &loginRequest::Password},
}};
inline const auto& TableOf(const loginRequest*) { return kLoginRequestFields; }

class AuthHandler {
 public:
  // The signer must outlive the handler. Without a guard the handler makes
  // its own with the default limits.
  AuthHandler(setup::Store store, const session::Signer& signer, std::shared_ptr<signin::Guard> guard = nullptr)
      : store_(std::move(store)),
        signer_(&signer),
        guard_(guard ? std::move(guard) : std::make_shared<signin::Guard>(signin::kAdminConcurrent)) {}

  // Adds POST /auth/login, POST /auth/logout and GET /auth/me to g (the
  // "/api/v1" group). The handler must outlive the engine.
  void Register(http::Group& g);

  // 200 {"actor","expires_at","token"} with the session cookie; 401
  // "invalid_credentials" for an unknown address or a wrong password alike;
  // 429 "too_many_attempts" after repeated failures from the address or for
  // the account; 503 "sign_in_busy" while too many checks run at once.
  http::Response Login(http::Request& req);
  // 200 {"status":"ok"} with a cookie that clears the session.
  http::Response Logout(http::Request& req);
  // 200 {"actor","expires_at"} from the verified token, else 401.
  http::Response Me(http::Request& req);

 private:
  setup::Store store_;
  const session::Signer* signer_;
  std::shared_ptr<signin::Guard> guard_;
};

}  // namespace orvane::handlers
