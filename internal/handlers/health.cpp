/*
 * Serves the fixed health answer. For running without a database, it registers a 503 answer on
 * every database-backed route of the administrator API.
 */
#include "internal/handlers/health.hpp"

#include "internal/platform/json/object.hpp"

namespace orvane::handlers {

namespace json = platform::json;

http::Handler Health(std::string version) {
  // The answer never changes: encode it once.
  auto body = json::Object{{"status", "ok"}, {"version", version}}.Encode();
  // The closure holds its own copy of body, so every request returns the same encoded string.
  return [body](http::Request&) { return http::Response::JSON(200, body); };
}

http::Response dbUnavailable(http::Request&) {
  // Static, so the JSON is encoded on the first call and reused after that.
  static const std::string body =
      json::Object{{"error", "database_unavailable"},
                   {"hint", "PostgreSQL is not reachable — configure /etc/orvane/db.conf or ORVANE_DB_URL"}}
          .Encode();
  return http::Response::JSON(503, body);
}

void RegisterDBFallback(http::Group& api) {
  static constexpr const char* kPaths[] = {
      "/domains",        "/domains/*path", "/audit-log",  "/postfix/*path",
      "/rspamd/*path",   "/dkim/*path",    "/quarantine", "/quarantine/*path",
      "/mail-config",    "/mail/*path",    "/dmarc/*path",
  };
  // Any registers the answer for every method. /domains and /quarantine are listed both bare and
  // with their wildcard subpaths.
  for (const char* p : kPaths) api.Any(p, dbUnavailable);
}

}  // namespace orvane::handlers
