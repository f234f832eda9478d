/*
 * Works out who made a change, from the verified token, then the "X-Actor" header, then "system",
 * and records an audit entry under that actor with the request's context.
 */
#include "internal/handlers/actor.hpp"

#include <any>
#include <utility>

#include "internal/services/session/token.hpp"

namespace orvane::handlers {

std::string actorFromContext(const http::Request& req) {
  if (const std::any* v = req.Get(kTokenKey)) {
    // An empty actor in the token, or a stored value of another type, falls through to the header.
    if (const auto* tok = std::any_cast<session::Token>(v); tok && !tok->Actor.empty()) return tok->Actor;
  }
  if (auto h = req.Header().Get("X-Actor"); !h.empty()) return std::string(h);
  return "system";
}

void writeAudit(audit::Repo& repo, const http::Request& req, std::string action, std::string subject,
                platform::json::RawJSON detail) {
  audit::Entry e;
  e.Actor = actorFromContext(req);
  e.Action = std::move(action);
  e.Subject = std::move(subject);
  e.Detail = std::move(detail);
  (void)repo.Log(req.Ctx(), e);
}

}  // namespace orvane::handlers
