#pragma once
// The first-run gate and the administrator authentication gate of the main
// listener, and the way handlers reach the verified session token.
//
// Order on the engine: panic recovery, write forwarding, SetupGate,
// AuthRequired. Both gates match their skip lists as plain prefixes of the
// decoded request path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/services/session/signer.hpp"
#include "internal/services/session/token.hpp"
#include "internal/services/setup/store.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// The administrator session cookie.
inline constexpr std::string_view kSessionCookie = "orvane_session";

// Paths SetupGate lets through before setup is complete: setup itself, the
// routes a joining peer calls, and the health route.
extern const std::vector<std::string> kSetupGateSkipPrefixes;
// Paths AuthRequired lets through without a session (a valid token is still
// read and stored for their handlers).
extern const std::vector<std::string> kAuthSkipPrefixes;

// Before setup is complete, everything off the skip list ends with 503
// "setup_required"; a state file that cannot be read ends the request with
// 500 and the error's text. The file is read on every request.
http::Middleware SetupGate(setup::Store store, std::vector<std::string> skipPrefixes);

struct AuthRequiredOptions {
  // The administrator signer; null when it could not be set up, in which
  // case no request ever carries a valid token.
  const session::Signer* Signer = nullptr;
  std::vector<std::string> SkipPrefixes;
};

// Verifies the request's token and keeps it for the handlers; off the skip
// list a request without a valid token ends with 401 "not_authenticated".
http::Middleware AuthRequired(AuthRequiredOptions opts);

// The request's administrator token: the "orvane_session" cookie when it is
// set and verifies, else an "Authorization: Bearer <token>" header that
// verifies; none without a signer.
std::optional<session::Token> readToken(const http::Request& req, const session::Signer* signer);

// The token AuthRequired verified for this request, or null.
const session::Token* tokenFromContext(const http::Request& req);

// Whether path starts with one of the prefixes.
bool hasAnyPrefix(std::string_view path, const std::vector<std::string>& prefixes);

}  // namespace orvane::handlers
