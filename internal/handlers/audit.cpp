/*
 * Serves the audit log. Without filters it returns the newest entries up to a limit. With any
 * filter it runs a cursor-paged query, whose parameters are each parsed and checked before the
 * repository is asked.
 */
#include "internal/handlers/audit.hpp"

#include "internal/handlers/ids.hpp"
#include "internal/handlers/paging.hpp"
#include "internal/platform/json/object.hpp"

namespace orvane::handlers {

void AuditHandler::Register(http::Group& g) {
  g.GET("/audit-log", [this](http::Request& req) { return List(req); });
}

http::Response AuditHandler::List(http::Request& req) {
  int64_t limit = 100;
  // A limit that is present but not a number becomes 0, not 100; what 0 means is left to the
  // repository.
  if (req.HasQuery("limit")) limit = parseInt64(req.Query("limit")).value_or(0);
  if (hasAnyQuery(req, {"actor", "action", "since", "until", "before"})) return listPage(req, limit);
  auto entries = repo_->List(req.Ctx(), limit);
  if (!entries) return http::ErrorJSON(500, entries.error().Text());
  return http::Response::JSON(200, platform::json::Object{{"entries", *entries}}.Encode());
}

http::Response AuditHandler::listPage(http::Request& req, int64_t limit) {
  audit::ListQuery q{.Limit = limit};
  auto actor = textParam(req, "actor");
  // The parameters are checked one at a time, and the first unusable one answers with its own
  // error response. The repository is not called until every parameter has parsed.
  if (!actor) return std::move(actor.error());
  auto action = textParam(req, "action");
  if (!action) return std::move(action.error());
  auto since = timeParam(req, "since");
  if (!since) return std::move(since.error());
  auto until = timeParam(req, "until");
  if (!until) return std::move(until.error());
  auto before = beforeParam(req, kAuditCursor);
  if (!before) return std::move(before.error());
  q.Actor = std::move(*actor);
  q.Action = std::move(*action);
  q.Since = *since;
  q.Until = *until;
  q.Before = *before;
  auto page = repo_->ListPage(req.Ctx(), q);
  if (!page) return http::ErrorJSON(500, page.error().Text());
  platform::json::Object out{{"entries", page->Entries}};
  // "next" appears only when the page reports a following position, and it is encoded under the
  // audit cursor kind.
  if (page->Next) out.Set("next", encodeCursor(kAuditCursor, *page->Next));
  return http::Response::JSON(200, out.Encode());
}

}  // namespace orvane::handlers
