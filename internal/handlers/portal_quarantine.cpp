/*
 * Lets a signed-in portal user read, download, release and discard quarantined messages addressed
 * to their own address or to a confirmed alias. Every route is mounted under /portal behind
 * portalSession. recipientSet builds the user's address list, owns checks a message's recipient
 * against it, and ownMessage combines the id parse, the lookup and that check for the read routes.
 * Release and Discard both go through change, which hands the id, the actor and the owns check to
 * the shared quarantine actions and maps their errors onto the portal's answers, hiding what the
 * user may not see behind 404.
 */
#include "internal/handlers/portal_quarantine.hpp"

#include <utility>

#include "internal/handlers/ids.hpp"
#include "internal/handlers/quarantine.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/quarantine/actions.hpp"

namespace orvane::handlers {

namespace json = platform::json;
using quarantine::Message;

// NewContext may be left empty; change then uses Context::Background as the send parent.
PortalQuarantineHandler::PortalQuarantineHandler(Deps d)
    : quarantine_(std::move(d.Quarantine)),
      aliases_(std::move(d.Aliases)),
      audit_(std::move(d.Audit)),
      signer_(d.Signer),
      newContext_(std::move(d.NewContext)) {}

void PortalQuarantineHandler::Register(http::Group& g) {
  auto s = g.Sub("/portal", {portalSession(signer_)});
  s.GET("/quarantine", [this](http::Request& r) { return List(r); });
  s.GET("/quarantine/:id", [this](http::Request& r) { return Get(r); });
  s.GET("/quarantine/:id/body", [this](http::Request& r) { return DownloadBody(r); });
  s.POST("/quarantine/:id/release", [this](http::Request& r) { return Release(r); });
  s.POST("/quarantine/:id/discard", [this](http::Request& r) { return Discard(r); });
}

std::vector<std::string> PortalQuarantineHandler::recipientSet(const http::Request& req,
                                                               const std::string& user) const {
  // The user's own address is put first, so the set is never empty, even when the alias lookup
  // below is skipped or fails.
  std::vector<std::string> set{user};
  if (!aliases_) return set;
  // Without the aliases the user still sees their own mail.
  auto confirmed = aliases_->ConfirmedAliases(req.Ctx(), user);
  if (!confirmed) return set;
  for (auto& a : *confirmed) {
    // Empty entries and the user's own address are skipped so it appears once. For example, user
    // a@x with confirmed aliases "", a@x and b@x gives [a@x, b@x].
    if (a.empty() || a == user) continue;
    set.push_back(std::move(a));
  }
  return set;
}

bool PortalQuarantineHandler::owns(const http::Request& req, const std::string& user, const Message& m) const {
  // The stored recipient is only lower-cased: a stray blank makes it
  // nobody's.
  const std::string rcpt = LowerASCII(m.Recipient);
  // recipientSet is rebuilt on every call, so each ownership check does its own alias lookup; a
  // match needs exact string equality.
  for (const auto& r : recipientSet(req, user)) {
    if (r == rcpt) return true;
  }
  return false;
}

std::expected<Message, http::Response> PortalQuarantineHandler::ownMessage(http::Request& req,
                                                                           const std::string& user) const {
  int64_t id = 0;
  if (!parsePortalID(req, id)) return std::unexpected(invalidID());
  // A missing message, a database error and another user's message all
  // look alike, so ids reveal nothing.
  auto m = portalRepo(quarantine_).Get(req.Ctx(), id);
  // A failed Get and a foreign recipient both answer portalNotFound.
  if (!m || !owns(req, user, *m)) return std::unexpected(portalNotFound());
  return std::move(*m);
}

http::Response PortalQuarantineHandler::List(http::Request& req) {
  const std::string user = portalUser(req);
  const auto recipients = recipientSet(req, user);
  int64_t limit = quarantine::kDefaultListLimit;
  // A present but unparseable limit becomes 0 and is passed to ListForRecipients as is; without
  // the parameter kDefaultListLimit applies.
  if (req.HasQuery("limit")) limit = parseInt64(req.Query("limit")).value_or(0);
  auto list = portalRepo(quarantine_).ListForRecipients(req.Ctx(), recipients, limit);
  if (!list) return http::ErrorJSON(500, list.error().Text());
  // Echoes the recipient set that was searched alongside the messages.
  return http::Response::JSON(200, json::Object{{"messages", *list}, {"recipients", recipients}}.Encode());
}

http::Response PortalQuarantineHandler::Get(http::Request& req) {
  auto m = ownMessage(req, portalUser(req));
  if (!m) return std::move(m.error());
  return http::Response::JSON(200, json::Encode(*m));
}

http::Response PortalQuarantineHandler::DownloadBody(http::Request& req) {
  auto m = ownMessage(req, portalUser(req));
  if (!m) return std::move(m.error());
  // Reached only after ownMessage has confirmed the message is the user's.
  return quarantineDownload(*quarantine_, *m);
}

http::Response PortalQuarantineHandler::Release(http::Request& req) { return change(req, true); }

http::Response PortalQuarantineHandler::Discard(http::Request& req) { return change(req, false); }

http::Response PortalQuarantineHandler::change(http::Request& req, bool release) {
  const std::string user = portalUser(req);
  int64_t id = 0;
  if (!parsePortalID(req, id)) return invalidID();
  // Audit is passed as a raw pointer and may be null.
  const quarantine::ActionDeps deps{.Messages = portalRepo(quarantine_), .Audit = audit_.get()};
  const quarantine::Action a{
      .ID = id,
      .Actor = user,
      .Owns = [&](const Message& m) { return owns(req, user, m); },
      .AuditAction = release ? "portal.release" : "portal.discard",
      .SendParent = release && newContext_ ? newContext_() : Context::Background(),
  };
  auto changed = release ? quarantine::Release(req.Ctx(), deps, a) : quarantine::Discard(req.Ctx(), deps, a);
  if (!changed) {
    const Error& err = changed.error();
    // As for reading: what the user cannot see does not exist.
    if (err.Is(quarantine::kReadFailed) || err.Is(quarantine::kNotOwner)) return portalNotFound();
    // A failed send is turned into its own answer by quarantineError, separate from the 500 below.
    if (err.Is(quarantine::kSendFailed)) return quarantineError(err);
    // The message is with the mail system by now; a status conflict here is
    // still an error for the user (it was released or discarded meanwhile).
    return http::ErrorJSON(500, err.Text());
  }
  return http::Response::JSON(200, json::Encode(*changed));
}

}  // namespace orvane::handlers
