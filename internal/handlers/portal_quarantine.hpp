#pragma once
// The signed-in portal user's own quarantine: the messages addressed to
// them or to their confirmed aliases.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/handlers/portal.hpp"
#include "internal/services/portalaliases/aliases.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace orvane::handlers {

class PortalQuarantineHandler {
 public:
  struct Deps {
    std::shared_ptr<quarantine::Repo> Quarantine{};
    // The user's confirmed aliases; null: only their own address.
    std::shared_ptr<portalaliases::Repo> Aliases{};
    std::shared_ptr<audit::Repo> Audit{};     // null: nothing is audited
    const session::Signer* Signer = nullptr;  // the portal signer; must outlive the handler
    // Parent of the contexts of work that must not end with the request;
    // unset means Context::Background().
    std::function<Context()> NewContext{};
  };
  explicit PortalQuarantineHandler(Deps deps);

  // The /portal/quarantine routes behind the session check, on the engine's
  // root group g. The handler must outlive the engine.
  void Register(http::Group& g);

  // GET /portal/quarantine: 200 {"messages": [...], "recipients": [...]};
  // query "limit" (1..500, else 100).
  http::Response List(http::Request& req);
  // GET /portal/quarantine/:id: 200 with the Message; 400 "invalid id"; 404.
  http::Response Get(http::Request& req);
  // GET /portal/quarantine/:id/body: the raw message as an attachment.
  http::Response DownloadBody(http::Request& req);
  // POST /portal/quarantine/:id/release: sends the message again, then
  // marks it released: 200; 502 when sendmail fails; 500 when it was no
  // longer held.
  http::Response Release(http::Request& req);
  // POST /portal/quarantine/:id/discard: 200; 500 when no longer held.
  http::Response Discard(http::Request& req);

 private:
  // The addresses whose quarantine the signed-in user sees: their own,
  // then their confirmed aliases.
  std::vector<std::string> recipientSet(const http::Request& req, const std::string& user) const;
  // Whether the message is addressed to one of the user's addresses.
  bool owns(const http::Request& req, const std::string& user, const quarantine::Message& m) const;
  // The message with the path's id if it belongs to the user, else the
  // answer (400 "invalid id", 404 "not_found").
  std::expected<quarantine::Message, http::Response> ownMessage(http::Request& req, const std::string& user) const;
  // Release (or discard) of the path's message for the signed-in user, with
  // the portal's answers.
  http::Response change(http::Request& req, bool release);

  std::shared_ptr<quarantine::Repo> quarantine_;
  std::shared_ptr<portalaliases::Repo> aliases_;
  std::shared_ptr<audit::Repo> audit_;
  const session::Signer* signer_;
  std::function<Context()> newContext_;
};

}  // namespace orvane::handlers
