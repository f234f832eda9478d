#pragma once
// /domains: the domain registry for administrators. Every successful change
// is audited and then rebuilds the Postfix maps in the background.
#include <chrono>
#include <functional>
#include <memory>

#include "internal/platform/background.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/domains/repo.hpp"

namespace orvane::postfix {
struct Generator;
}

namespace orvane::handlers {

namespace http = platform::http;

// Rebuilds the Postfix maps from the domain table (in orvane-api: Generate
// of the Postfix generator). Runs on its own thread; failures are logged.
using PostfixRegenerate = std::function<Status(const Context& ctx)>;

// Generate of the Postfix generator as a PostfixRegenerate (its Result is
// of no interest to the domain endpoints).
PostfixRegenerate PostfixGenerate(std::shared_ptr<const postfix::Generator> gen);

// The background regeneration's own deadline; the request's does not apply.
inline constexpr std::chrono::seconds kRegenerateTimeout{30};

class DomainsHandler {
 public:
  // audit and regenerate may be empty: that step is then skipped.
  DomainsHandler(std::shared_ptr<domains::Repo> repo, std::shared_ptr<audit::Repo> audit, PostfixRegenerate regenerate);

  // GET/POST /domains, GET/PUT/DELETE /domains/:id on g (the "/api/v1" group).
  void Register(http::Group& g);

  // 200 {"domains": [...]}.
  http::Response List(http::Request& req);
  // 200 with the domain; 400 "invalid id"; 404.
  http::Response Get(http::Request& req);
  // 201 with the stored domain; 400 decoder or name error; 409 duplicate.
  http::Response Create(http::Request& req);
  // 200 with the replaced domain; the body is the whole record.
  http::Response Update(http::Request& req);
  // 204 without a body.
  http::Response Delete(http::Request& req);

  // Waits until no rebuild is pending or running, so the maps on disk
  // follow every change answered so far.
  void Drain() const;

 private:
  // Asks for a rebuild and returns at once.
  void regenerateInBackground() const;

  std::shared_ptr<domains::Repo> repo_;
  std::shared_ptr<audit::Repo> audit_;
  // One rebuild at a time; changes during a rebuild coalesce into one more.
  std::shared_ptr<BackgroundJob> regenerate_;
};

// The answer for a domain repository error: 404, 409, 400 or 500 with its text.
http::Response domainError(const Error& err);

}  // namespace orvane::handlers
