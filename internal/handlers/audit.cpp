#include "internal/handlers/audit.hpp"

#include "internal/handlers/ids.hpp"
#include "internal/platform/json/object.hpp"

namespace orvane::handlers {

void AuditHandler::Register(http::Group& g) {
  g.GET("/audit-log", [this](http::Request& req) { return List(req); });
}

http::Response AuditHandler::List(http::Request& req) {
  int64_t limit = 100;
  if (req.HasQuery("limit")) limit = parseInt64(req.Query("limit")).value_or(0);
  auto entries = repo_->List(req.Ctx(), limit);
  if (!entries) return http::ErrorJSON(500, entries.error().Text());
  return http::Response::JSON(200, platform::json::Object{{"entries", *entries}}.Encode());
}

}  // namespace orvane::handlers
