/*
 * Serves first-run setup's status and completion routes over the one setup::Store this handler
 * holds. Status reads the stored state on each call. Complete binds and validates the body, lets a
 * second run through only with a session token in the request context, then passes the fields to
 * the store and builds its answer from the state the store returns.
 */
#include "internal/handlers/setup.hpp"

#include "internal/handlers/binding.hpp"
#include "internal/platform/json/object.hpp"

namespace orvane::handlers {

namespace {

namespace json = platform::json;

}  // namespace

void SetupHandler::Register(http::Group& g) {
  g.GET("/setup/status", [this](http::Request& r) { return Status(r); });
  g.POST("/setup/complete", [this](http::Request& r) { return Complete(r); });
}

http::Response SetupHandler::Status(http::Request&) {
  auto st = store_.Load();
  if (!st) return http::ErrorJSON(500, st.error().Text());
  return http::Response::JSON(200, json::Object{
                                       {"admin_email", st->AdminEmail},
                                       {"completed", st->Completed},
                                       {"fqdn", st->FQDN},
                                   }.Encode());
}

http::Response SetupHandler::Complete(http::Request& req) {
  auto in = Bind(req, setup::RequestRules());
  if (!in) return http::ErrorJSON(400, in.error().Text());

  // A state that cannot be read is left to Complete, which reports it.
  if (auto cur = store_.Load(); cur && cur->Completed && tokenFromContext(req) == nullptr)
    return http::ErrorJSON(401, "not_authenticated");

  // All five fields go to the store together. Any rejection it returns, including an unreadable
  // state file, becomes a 400 with the store's text.
  auto st = store_.Complete(in->AdminEmail, in->AdminPassword, in->FQDN, in->ACMEEmail,
                            in->FirstMailDomain);
  if (!st) return http::ErrorJSON(400, st.error().Text());
  // "completed" is written as a literal true, because a successful Complete means setup is done. A
  // missing CompletedAt is written as a default platform::Time.
  return http::Response::JSON(200, json::Object{
                                       {"admin_email", st->AdminEmail},
                                       {"completed", true},
                                       {"completed_at", st->CompletedAt.value_or(platform::Time{})},
                                       {"fqdn", st->FQDN},
                                   }.Encode());
}

}  // namespace orvane::handlers
