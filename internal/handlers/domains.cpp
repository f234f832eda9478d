/*
 * Serves the domain registry over HTTP. Each route parses its id or JSON body, calls the domain
 * repository and turns its error kinds into status codes through domainError. Create, Update and
 * Delete write an audit entry when an audit repository is present. They then kick the background
 * job that runs the Postfix regeneration callback, and Drain lets a caller wait for that job. List
 * writes its JSON through a writer presized from the previous answer.
 */
#include "internal/handlers/domains.hpp"

#include <atomic>
#include <string>
#include <utility>

#include "internal/handlers/actor.hpp"
#include "internal/handlers/ids.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/postfix/generator.hpp"

namespace orvane::handlers {

namespace json = platform::json;
namespace log = platform::log;

// Checked in this order, so an error matching several kinds gets the first: not found, then
// duplicate, then invalid. Any other kind is a 500.
http::Response domainError(const Error& err) {
  if (err.Is(domains::kNotFound)) return http::ErrorJSON(404, err.Text());
  if (err.Is(domains::kAlreadyExists)) return http::ErrorJSON(409, err.Text());
  if (err.Is(domains::kInvalidName) || err.Is(domains::kInvalid)) return http::ErrorJSON(400, err.Text());
  return http::ErrorJSON(500, err.Text());
}

PostfixRegenerate PostfixGenerate(std::shared_ptr<const postfix::Generator> gen) {
  // The generator's Result is dropped, and only its error reaches the background job's warning
  // log.
  return [gen = std::move(gen)](const Context& ctx) -> Status {
    auto res = gen->Generate(ctx);
    if (!res) return Fail(res.error());
    return Ok();
  };
}

void DomainsHandler::Register(http::Group& g) {
  g.GET("/domains", [this](http::Request& r) { return List(r); });
  g.POST("/domains", [this](http::Request& r) { return Create(r); });
  g.GET("/domains/:id", [this](http::Request& r) { return Get(r); });
  g.PUT("/domains/:id", [this](http::Request& r) { return Update(r); });
  g.DELETE("/domains/:id", [this](http::Request& r) { return Delete(r); });
}

http::Response DomainsHandler::List(http::Request& req) {
  auto list = repo_->List(req.Ctx());
  if (!list) return http::ErrorJSON(500, list.error().Text());
  // Written straight into the answer: the list is the bulk of it, sized
  // after the last one so that it is not copied while it grows.
  static std::atomic<size_t> lastSize{0};
  json::Writer w;
  w.Reserve(lastSize.load(std::memory_order_relaxed) + 4096);
  w.BeginObject().Key("domains");
  json::Write(w, *list);
  w.EndObject();
  std::string body = w.Take();
  lastSize.store(body.size(), std::memory_order_relaxed);
  return http::Response::JSON(200, std::move(body));
}

http::Response DomainsHandler::Get(http::Request& req) {
  auto id = parseID(req);
  if (!id) return id.error();
  auto d = repo_->Get(req.Ctx(), *id);
  if (!d) return domainError(d.error());
  return http::Response::JSON(200, json::Encode(*d));
}

http::Response DomainsHandler::Create(http::Request& req) {
  // The whole domain comes from the body. Name and field checks are left to the repository, whose
  // error kinds domainError maps.
  auto in = json::Decode<domains::Domain>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  auto stored = repo_->Create(req.Ctx(), std::move(*in));
  if (!stored) return domainError(stored.error());
  // The detail is the stored record rather than the request body, so it shows what the repository
  // kept.
  if (audit_) writeAudit(*audit_, req, "domain.create", stored->Name, audit::MustMarshalDetail(*stored));
  regenerateInBackground();
  return http::Response::JSON(201, json::Encode(*stored));
}

http::Response DomainsHandler::Update(http::Request& req) {
  auto id = parseID(req);
  if (!id) return id.error();
  auto in = json::Decode<domains::Domain>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  auto stored = repo_->Update(req.Ctx(), *id, std::move(*in));
  if (!stored) return domainError(stored.error());
  if (audit_) writeAudit(*audit_, req, "domain.update", stored->Name, audit::MustMarshalDetail(*stored));
  regenerateInBackground();
  return http::Response::JSON(200, json::Encode(*stored));
}

http::Response DomainsHandler::Delete(http::Request& req) {
  auto id = parseID(req);
  if (!id) return id.error();
  // The name is only for the audit entry; an unreadable row leaves it empty
  // and the delete itself decides the answer.
  std::string name;
  if (auto d = repo_->Get(req.Ctx(), *id)) name = d->Name;
  // If the lookup above failed but this delete succeeds, the audit entry carries an empty name.
  if (auto st = repo_->Delete(req.Ctx(), *id); !st) return domainError(st.error());
  if (audit_) {
    writeAudit(*audit_, req, "domain.delete", name,
               audit::MustMarshalDetail(json::Object{{"id", *id}, {"name", name}}));
  }
  // Requested after the row is gone, so the rebuilt maps no longer list the domain.
  regenerateInBackground();
  return http::Response::Empty(204);
}

DomainsHandler::DomainsHandler(std::shared_ptr<domains::Repo> repo, std::shared_ptr<audit::Repo> audit, PostfixRegenerate regenerate)
    : repo_(std::move(repo)), audit_(std::move(audit)) {
  // Without a callback, regenerate_ stays null and both regenerateInBackground and Drain do
  // nothing.
  if (!regenerate) return;
  regenerate_ = std::make_shared<BackgroundJob>(
      [regenerate = std::move(regenerate)](const Context& ctx) {
        // The change is already committed and answered, so a failed rebuild is only logged.
        if (auto st = regenerate(ctx); !st) log::Warn("postfix regenerate after domain change failed", {log::Err(st.error())});
      },
      kRegenerateTimeout);
}

void DomainsHandler::regenerateInBackground() const {
  if (regenerate_) regenerate_->Kick();
}

void DomainsHandler::Drain() const {
  if (regenerate_) regenerate_->Drain();
}

}  // namespace orvane::handlers
