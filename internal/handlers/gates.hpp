#pragma once
// The first-run gate and the administrator authentication gate of the main
// listener, and the way handlers reach the verified session token.
//
// Order on the engine: panic recovery, write forwarding, SetupGate,
// AuthRequired. Both gates match their skip lists as plain prefixes of the
// decoded request path, plus a list of whole paths (the web front end's page
// at "/", which as a prefix would open everything).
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
// routes a joining peer calls, the health route and the web front end's
// files.
extern const std::vector<std::string> kSetupGateSkipPrefixes;
// Paths AuthRequired lets through without a session (a valid token is still
// read and stored for their handlers).
extern const std::vector<std::string> kAuthSkipPrefixes;
// Whole paths both gates let through: the web front end's page and icon
// and the API description.
extern const std::vector<std::string> kSkipExactPaths;

// Before setup is complete, everything off the skip lists ends with 503
// "setup_required"; a state file that cannot be read ends the request with
// 500 and the error's text. The file is read on every request.
http::Middleware SetupGate(setup::Store store, std::vector<std::string> skipPrefixes,
                           std::vector<std::string> skipExact = {});

struct AuthRequiredOptions {
  // The administrator signer; null when it could not be set up, in which
  // case no request ever carries a valid token.
  const session::Signer* Signer = nullptr;
  std::vector<std::string> SkipPrefixes;
  std::vector<std::string> SkipExact{};  // whole paths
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
// Whether path is one of the listed paths, byte for byte.
bool isAnyOf(std::string_view path, const std::vector<std::string>& paths);

}  // namespace orvane::handlers
