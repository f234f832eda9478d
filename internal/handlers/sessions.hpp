#pragma once
// Session mechanics shared by the administrator and the portal sign-in: the
// token is read from one named cookie, then from a bearer header, and the
// sign-in, sign-out and current-user answers have one shape for both.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/http.hpp"
#include "internal/services/session/signer.hpp"
#include "internal/services/session/token.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// The token of the cookie `cookie` when it verifies, else that of an
// "Authorization: Bearer <token>" header when it verifies; none without a
// signer.
std::optional<session::Token> readSessionToken(const http::Request& req, const session::Signer* signer,
                                               std::string_view cookie);

// 200 {"actor", "expires_at", "token"} and the session cookie (Path "/",
// Max-Age = the signer's lifetime, HttpOnly, SameSite=Strict, Secure when
// the request came over TLS or X-Forwarded-Proto is exactly "https").
http::Response signedIn(const http::Request& req, std::string_view cookie, const session::Signer& signer,
                        const session::Issued& issued, std::string_view actor);

// 200 {"status": "ok"} and the cookie deleted.
http::Response signedOut(std::string_view cookie);

// 200 {"actor", "expires_at"} of the verified token; 401 "not_authenticated"
// without one.
http::Response currentSession(const session::Token* tok);

// The address sign-in failures are counted under: the connection's peer IP.
// Forwarding headers are not believed; anyone could send them.
std::string clientAddress(const http::Request& req);

// 429 {"error": "too_many_attempts"} with Retry-After (seconds): too many
// failed sign-ins from this address or for this account; the password was
// not checked.
http::Response tooManyAttempts(std::chrono::seconds retryAfter);

// 503 {"error": "sign_in_busy"} with Retry-After: every password check this
// route may run at once is running.
http::Response signInBusy();

}  // namespace orvane::handlers
