/*
 * Serves the portal user's own sender and content filters, all behind the portal session
 * middleware. Each handler takes the user from the token and writes that address into the filter
 * body. Updates and deletes first load the filter and check ownership, answering 404 for anything
 * the user does not own. Creates pass maxFilters_ to user-specific repository calls. Every change
 * is audited under the user, and none is pushed to Rspamd.
 */
#include "internal/handlers/portal_filters.hpp"

#include <string>
#include <utility>

#include "internal/handlers/digest.hpp"
#include "internal/handlers/ids.hpp"
#include "internal/handlers/mailfilters.hpp"
#include "internal/platform/json/object.hpp"

namespace orvane::handlers {

namespace json = platform::json;

namespace {

bool ownsSender(const mailfilters::SenderFilter& f, const std::string& user) { return sameEmail(f.UserEmail, user); }
// A content rule belongs to the user only when its scope is "user" and its address matches. A rule
// of any other scope naming the same address still answers 404.
bool ownsContent(const mailfilters::ContentFilter& f, const std::string& user) {
  return f.Scope == "user" && sameEmail(f.UserEmail, user);
}

}  // namespace

PortalFiltersHandler::PortalFiltersHandler(Deps d)
    : filters_(std::move(d.Filters)), audit_(std::move(d.Audit)), signer_(d.Signer), maxFilters_(d.MaxFilters) {}

void PortalFiltersHandler::Register(http::Group& g) {
  // Every route sits under the session middleware, so portalUser finds a token in these handlers
  // and does not throw.
  auto s = g.Sub("/portal", {portalSession(signer_)});
  s.GET("/sender-filters", [this](http::Request& r) { return ListSenderFilters(r); });
  s.POST("/sender-filters", [this](http::Request& r) { return CreateSenderFilter(r); });
  s.PUT("/sender-filters/:id", [this](http::Request& r) { return UpdateSenderFilter(r); });
  s.DELETE("/sender-filters/:id", [this](http::Request& r) { return DeleteSenderFilter(r); });
  s.GET("/content-filters", [this](http::Request& r) { return ListContentFilters(r); });
  s.POST("/content-filters", [this](http::Request& r) { return CreateContentFilter(r); });
  s.PUT("/content-filters/:id", [this](http::Request& r) { return UpdateContentFilter(r); });
  s.DELETE("/content-filters/:id", [this](http::Request& r) { return DeleteContentFilter(r); });
}

http::Response PortalFiltersHandler::ListSenderFilters(http::Request& req) {
  // Lists only this user's filters; the user comes from the token, never from the query.
  auto list = portalRepo(filters_).ListSendersForUser(req.Ctx(), portalUser(req));
  if (!list) return http::ErrorJSON(500, list.error().Text());
  return http::Response::JSON(200, json::Object{{"filters", *list}}.Encode());
}

http::Response PortalFiltersHandler::CreateSenderFilter(http::Request& req) {
  const std::string user = portalUser(req);
  auto in = json::Decode<mailfilters::SenderFilter>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  // These fields are overwritten after decoding, so a body naming another address or a domain has
  // no effect.
  in->UserEmail = user;
  in->DomainID.reset();
  // The user's limit is passed in. A limit error reaches filterError, which answers 409 for
  // kLimitReached.
  auto stored = portalRepo(filters_).CreateUserSender(req.Ctx(), std::move(*in), maxFilters_);
  if (!stored) return filterError(stored.error());
  auditAs(req, user, "portal.sender_filter.create", stored->Value, audit::MustMarshalDetail(*stored));
  return http::Response::JSON(201, json::Encode(*stored));
}

http::Response PortalFiltersHandler::UpdateSenderFilter(http::Request& req) {
  const std::string user = portalUser(req);
  int64_t id = 0;
  // A malformed id answers with invalidID before any repository call.
  if (!parsePortalID(req, id)) return invalidID();
  auto current = portalRepo(filters_).GetSender(req.Ctx(), id);
  // Any failure to load counts as not found, database errors included. The same 404 also covers
  // another user's filter, so a foreign id looks exactly like a missing one.
  if (!current || !ownsSender(*current, user)) return portalNotFound();
  // The body is decoded only after ownership passes, so a foreign id answers 404 even when the
  // body is broken.
  auto in = json::Decode<mailfilters::SenderFilter>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  in->UserEmail = user;
  in->DomainID.reset();
  // Unlike create, no limit is passed. filters_ is non-null here, because portalRepo above would
  // have thrown.
  auto stored = filters_->UpdateSender(req.Ctx(), id, std::move(*in));
  if (!stored) return filterError(stored.error());
  auditAs(req, user, "portal.sender_filter.update", stored->Value, audit::MustMarshalDetail(*stored));
  return http::Response::JSON(200, json::Encode(*stored));
}

http::Response PortalFiltersHandler::DeleteSenderFilter(http::Request& req) {
  const std::string user = portalUser(req);
  int64_t id = 0;
  if (!parsePortalID(req, id)) return invalidID();
  auto current = portalRepo(filters_).GetSender(req.Ctx(), id);
  if (!current || !ownsSender(*current, user)) return portalNotFound();
  // The ownership check and the delete are separate calls. The delete is the same DeleteSender by
  // id that the administrator routes use.
  if (auto st = filters_->DeleteSender(req.Ctx(), id); !st) return filterError(st.error());
  auditAs(req, user, "portal.sender_filter.delete", std::to_string(id),
          audit::MustMarshalDetail(json::Object{{"id", id}}));
  return http::Response::Empty(204);
}

// -- content filters -----------------------------------------------------------------

http::Response PortalFiltersHandler::ListContentFilters(http::Request& req) {
  auto list = portalRepo(filters_).ListContentsForUser(req.Ctx(), portalUser(req));
  if (!list) return http::ErrorJSON(500, list.error().Text());
  return http::Response::JSON(200, json::Object{{"filters", *list}}.Encode());
}

http::Response PortalFiltersHandler::CreateContentFilter(http::Request& req) {
  const std::string user = portalUser(req);
  auto in = json::Decode<mailfilters::ContentFilter>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  // Scope is forced to "user", so the stored rule passes ownsContent on later updates and deletes.
  in->Scope = "user";
  in->UserEmail = user;
  in->DomainID.reset();
  auto stored = portalRepo(filters_).CreateUserContent(req.Ctx(), std::move(*in), maxFilters_);
  if (!stored) return filterError(stored.error());
  auditAs(req, user, "portal.content_filter.create", stored->Pattern, audit::MustMarshalDetail(*stored));
  return http::Response::JSON(201, json::Encode(*stored));
}

http::Response PortalFiltersHandler::UpdateContentFilter(http::Request& req) {
  const std::string user = portalUser(req);
  int64_t id = 0;
  if (!parsePortalID(req, id)) return invalidID();
  auto current = portalRepo(filters_).GetContent(req.Ctx(), id);
  // The same ownership gate as for senders, with the extra scope test in ownsContent.
  if (!current || !ownsContent(*current, user)) return portalNotFound();
  auto in = json::Decode<mailfilters::ContentFilter>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  // All three fields are forced again on update, so an owned rule cannot be moved to another
  // scope, user or domain.
  in->Scope = "user";
  in->UserEmail = user;
  in->DomainID.reset();
  auto stored = filters_->UpdateContent(req.Ctx(), id, std::move(*in));
  if (!stored) return filterError(stored.error());
  auditAs(req, user, "portal.content_filter.update", stored->Pattern, audit::MustMarshalDetail(*stored));
  return http::Response::JSON(200, json::Encode(*stored));
}

http::Response PortalFiltersHandler::DeleteContentFilter(http::Request& req) {
  const std::string user = portalUser(req);
  int64_t id = 0;
  if (!parsePortalID(req, id)) return invalidID();
  auto current = portalRepo(filters_).GetContent(req.Ctx(), id);
  if (!current || !ownsContent(*current, user)) return portalNotFound();
  if (auto st = filters_->DeleteContent(req.Ctx(), id); !st) return filterError(st.error());
  // Audited with the id as subject, since the deleted rule is gone.
  auditAs(req, user, "portal.content_filter.delete", std::to_string(id),
          audit::MustMarshalDetail(json::Object{{"id", id}}));
  return http::Response::Empty(204);
}

}  // namespace orvane::handlers
