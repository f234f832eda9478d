#pragma once
// DKIM keys per domain: create (Ed25519, returns the DNS TXT value), list and
// deactivate. Every change is audited and then rebuilds Rspamd's signing
// configuration in the background.
#include <functional>
#include <memory>

#include "internal/platform/background.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/dkim/dkim.hpp"

namespace orvane::rspamd {
struct Generator;
}

namespace orvane::handlers {

namespace http = platform::http;

// Rebuilds Rspamd's files (in orvane-api: Generate of the Rspamd generator).
using RspamdRegenerate = std::function<Status(const Context& ctx)>;

// Generate of the Rspamd generator as an RspamdRegenerate.
RspamdRegenerate RspamdGenerate(std::shared_ptr<const rspamd::Generator> gen);

class DKIMHandler {
 public:
  // audit and regenerate may be empty: that step is then skipped.
  DKIMHandler(std::shared_ptr<dkim::Repo> repo, std::shared_ptr<audit::Repo> audit, RspamdRegenerate regenerate);

  // POST/GET /domains/:id/dkim and DELETE /dkim/:id on g (the "/api/v1" group).
  void Register(http::Group& g);

  // 201 with the stored key (no private key); 400 id, binder or selector
  // error; 409 selector taken; 500 otherwise.
  http::Response Create(http::Request& req);
  // 200 {"keys": [...]}; 400 id; 500.
  http::Response List(http::Request& req);
  // 204; 400 id; 404 unknown key; 500. A key that is already inactive
  // answers 204 as well, without an audit entry or regeneration.
  http::Response Deactivate(http::Request& req);

 private:
  void regenerateInBackground() const;

  std::shared_ptr<dkim::Repo> repo_;
  std::shared_ptr<audit::Repo> audit_;
  // One rebuild at a time; changes during a rebuild coalesce into one more.
  std::shared_ptr<BackgroundJob> regenerate_;
};

}  // namespace orvane::handlers
