#pragma once
// The health answer and the reduced-mode answers for database-backed paths.
#include <string>

#include "internal/platform/http/http.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// GET /healthz: 200 {"status":"ok","version":<version>}.
http::Handler Health(std::string version);

// 503 {"error":"database_unavailable","hint":...}.
http::Response dbUnavailable(http::Request& req);

// Registers dbUnavailable for every method on the database-backed paths of
// the administrator API (the group is the "/api/v1" group).
void RegisterDBFallback(http::Group& api);

}  // namespace orvane::handlers
