#pragma once
// GET /audit-log: the newest audit entries for the administrator.
#include <memory>

#include "internal/platform/http/http.hpp"
#include "internal/services/audit/audit.hpp"

namespace orvane::handlers {

namespace http = platform::http;

class AuditHandler {
 public:
  explicit AuditHandler(std::shared_ptr<audit::Repo> repo) : repo_(std::move(repo)) {}

  // Adds GET /audit-log to g (the "/api/v1" group).
  void Register(http::Group& g);

  // ?limit=N (default 100; not a number counts as 0, which gives 100):
  // 200 {"entries": [...]} or 500 {"error": <database error>}. With any of
  // "actor", "action", "since", "until" or "before" the paged form: 200
  // {"entries": [...], "next": "<cursor>"} ("next" only when more follow);
  // 400 for a value it cannot use.
  http::Response List(http::Request& req);

 private:
  http::Response listPage(http::Request& req, int64_t limit);

  std::shared_ptr<audit::Repo> repo_;
};

}  // namespace orvane::handlers
