/*
 * Handles a domain's DKIM keys over HTTP. Register maps three routes to Create, List and
 * Deactivate, and each of these parses the path id, calls the dkim repository and maps its error
 * kinds to status codes. A successful create or deactivation writes an audit entry when an audit
 * repository is set. It then kicks the shared background job, which runs the regeneration callback
 * wrapped in the constructor. RspamdGenerate turns the Rspamd generator into that callback,
 * keeping only success or failure.
 */
#include "internal/handlers/dkim.hpp"

#include <string>
#include <utility>

#include "internal/handlers/actor.hpp"
#include "internal/handlers/binding.hpp"
#include "internal/handlers/domains.hpp"
#include "internal/handlers/ids.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/rspamd/generator.hpp"

namespace orvane::handlers {

namespace json = platform::json;
namespace log = platform::log;

namespace {

// The bound body of Create. kCreateKeyFields maps the JSON key "selector" onto it, and
// kCreateKeyRules marks it Required, so Bind turns away a body without one before the repository
// is reached.
struct CreateKeyRequest {
  std::string Selector;
};
const auto kCreateKeyFields = json::Table<CreateKeyRequest>{"CreateKeyRequest", {
    {"selector", &CreateKeyRequest::Selector},
}};
inline const auto& TableOf(const CreateKeyRequest*) { return kCreateKeyFields; }

const RuleTable<CreateKeyRequest> kCreateKeyRules{"CreateKeyRequest", {
    {"Selector", &CreateKeyRequest::Selector, {Required()}},
}};

}  // namespace

RspamdRegenerate RspamdGenerate(std::shared_ptr<const rspamd::Generator> gen) {
  // gen is moved into the closure, so the generator lives as long as the returned function. The
  // generator's result is dropped and only its error is passed on through Fail.
  return [gen = std::move(gen)](const Context& ctx) -> Status {
    auto res = gen->Generate(ctx);
    if (!res) return Fail(res.error());
    return Ok();
  };
}

void DKIMHandler::Register(http::Group& g) {
  g.POST("/domains/:id/dkim", [this](http::Request& r) { return Create(r); });
  g.GET("/domains/:id/dkim", [this](http::Request& r) { return List(r); });
  g.DELETE("/dkim/:id", [this](http::Request& r) { return Deactivate(r); });
}

http::Response DKIMHandler::Create(http::Request& req) {
  auto domainID = parseID(req);
  if (!domainID) return domainID.error();
  auto in = Bind(req, kCreateKeyRules);
  if (!in) return http::ErrorJSON(400, in.error().Text());

  auto key = repo_->Create(req.Ctx(), *domainID, in->Selector);
  // Selector already used gives 409, a selector the repository refuses gives 400, and any other
  // failure gives 500.
  if (!key) {
    const auto& err = key.error();
    if (err.Is(dkim::kSelectorExists)) return http::ErrorJSON(409, err.Text());
    if (err.Is(dkim::kInvalidSelector)) return http::ErrorJSON(400, err.Text());
    return http::ErrorJSON(500, err.Text());
  }
  // The audit detail records the domain, the selector and the public TXT value, and nothing of the
  // private key.
  if (audit_) {
    writeAudit(*audit_, req, "dkim.create", in->Selector,
               audit::MustMarshalDetail(json::Object{{"domain_id", key->DomainID},
                                                     {"selector", key->Selector},
                                                     {"public_key_txt", key->PublicKeyTXT}}));
  }
  // Kicked only after the key is stored, so the rebuild reads it. The 201 does not wait for the
  // rebuild to finish.
  regenerateInBackground();
  return http::Response::JSON(201, json::Encode(*key));
}

http::Response DKIMHandler::List(http::Request& req) {
  auto domainID = parseID(req);
  if (!domainID) return domainID.error();
  auto keys = repo_->ListByDomain(req.Ctx(), *domainID);
  if (!keys) return http::ErrorJSON(500, keys.error().Text());
  // The listing query already blanks the private keys; never rely on it alone.
  for (auto& k : *keys) k.PrivateKeyPEM.clear();
  return http::Response::JSON(200, json::Object{{"keys", *keys}}.Encode());
}

http::Response DKIMHandler::Deactivate(http::Request& req) {
  auto id = parseID(req);
  if (!id) return id.error();
  if (auto st = repo_->Deactivate(req.Ctx(), *id); !st) {
    const auto& err = st.error();
    if (err.Is(dkim::kNotFound)) return http::ErrorJSON(404, err.Text());
    // Already inactive: the key is in the state the client asked for and
    // nothing changed, so there is nothing to audit or regenerate.
    if (err.Is(dkim::kAlreadyInactive)) return http::Response::Empty(204);
    return http::ErrorJSON(500, err.Text());
  }
  if (audit_) {
    writeAudit(*audit_, req, "dkim.deactivate", std::to_string(*id),
               audit::MustMarshalDetail(json::Object{{"id", *id}}));
  }
  regenerateInBackground();
  return http::Response::Empty(204);
}

DKIMHandler::DKIMHandler(std::shared_ptr<dkim::Repo> repo, std::shared_ptr<audit::Repo> audit, RspamdRegenerate regenerate)
    : repo_(std::move(repo)), audit_(std::move(audit)) {
  // Without a callback, regenerate_ stays null and regenerateInBackground does nothing.
  if (!regenerate) return;
  // kRegenerateTimeout, shared with the domain handler, gives each background run its own
  // 30-second deadline in place of the request's.
  regenerate_ = std::make_shared<BackgroundJob>(
      [regenerate = std::move(regenerate)](const Context& ctx) {
        // The run happens after the client has been answered, so a failed rebuild can only be
        // logged.
        if (auto st = regenerate(ctx); !st) log::Warn("rspamd generate after dkim change failed", {log::Err(st.error())});
      },
      kRegenerateTimeout);
}

void DKIMHandler::regenerateInBackground() const {
  if (regenerate_) regenerate_->Kick();
}

}  // namespace orvane::handlers
