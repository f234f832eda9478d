#pragma once
// Path-id parsing shared by all handlers. Each reads the ":id" parameter as a
// base-10 signed 64-bit integer; on failure the caller returns the ready-made
// 400 {"error": "invalid id"} answer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "internal/platform/http/http.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// Base-10 signed 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> parseInt64(std::string_view s);

// Positive ids only (zero and negatives are refused like text).
std::expected<int64_t, http::Response> parseID(const http::Request& req);
// Any integer; zero and negatives simply match no row.
std::expected<int64_t, http::Response> parseIDParam(const http::Request& req);
// As parseIDParam, reporting success as a flag.
bool parsePortalID(const http::Request& req, int64_t& id);

http::Response invalidID();

}  // namespace orvane::handlers
