#pragma once
// Who made a change, and the one way handlers record it in the audit log.
#include <string>

#include "internal/platform/http/http.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/audit/audit.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// Request key under which the authentication gate keeps the verified
// administrator token (a session::Token).
inline constexpr const char* kTokenKey = "orvane_token";

// The actor of a request: the verified administrator token's actor when not
// empty, else the "X-Actor" header when not empty, else "system".
std::string actorFromContext(const http::Request& req);

// Writes one audit entry for a change that has already succeeded, under the
// request's context. A failure is deliberately dropped: the change stands.
void writeAudit(audit::Repo& repo, const http::Request& req, std::string action, std::string subject,
                platform::json::RawJSON detail);

}  // namespace orvane::handlers
