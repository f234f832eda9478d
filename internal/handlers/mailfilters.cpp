/*
 * Serves the administrator's sender and content filter routes over one filter repository. Each
 * create, update or delete goes to the repository first, then writes an audit entry, then pushes
 * the whole filter set of that kind into Rspamd. The answer depends only on the repository result.
 * Repository errors become status codes through filterError, while list reads answer 500 on any
 * failure.
 */
#include "internal/handlers/mailfilters.hpp"

#include <string>
#include <utility>

#include "internal/handlers/actor.hpp"
#include "internal/handlers/ids.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/rspamd/generator.hpp"

namespace orvane::handlers {

namespace json = platform::json;
namespace log = platform::log;

// The checks run in order on the error's kind, not its text. Any kind not matched, database
// failures included, answers 500. For example, an error of kind kLimitReached answers 409 with the
// error's full text.
http::Response filterError(const Error& err) {
  if (err.Is(mailfilters::kNotFound)) return http::ErrorJSON(404, err.Text());
  if (err.Is(mailfilters::kInvalid)) return http::ErrorJSON(400, err.Text());
  if (err.Is(mailfilters::kLimitReached)) return http::ErrorJSON(409, err.Text());
  return http::ErrorJSON(500, err.Text());
}

// Each kind gets the same four routes. The :id routes read their id through parseIDParam inside
// the handlers.
void MailFiltersHandler::Register(http::Group& g) {
  g.GET("/mail/sender-filters", [this](http::Request& r) { return ListSenders(r); });
  g.POST("/mail/sender-filters", [this](http::Request& r) { return CreateSender(r); });
  g.PUT("/mail/sender-filters/:id", [this](http::Request& r) { return UpdateSender(r); });
  g.DELETE("/mail/sender-filters/:id", [this](http::Request& r) { return DeleteSender(r); });
  g.GET("/mail/content-filters", [this](http::Request& r) { return ListContents(r); });
  g.POST("/mail/content-filters", [this](http::Request& r) { return CreateContent(r); });
  g.PUT("/mail/content-filters/:id", [this](http::Request& r) { return UpdateContent(r); });
  g.DELETE("/mail/content-filters/:id", [this](http::Request& r) { return DeleteContent(r); });
}

// The push into Rspamd runs under the request's context; what it changed is
// of no interest to the answer, and a failure leaves the stored change as it
// is (the next change or regenerate applies the set again).
void MailFiltersHandler::applySenders(const http::Request& req) const {
  // Without a generator the change is stored and audited but not pushed.
  if (!rspamd_) return;
  // The repository is passed in, not the filter that just changed, so the push is made from the
  // stored set.
  auto res = rspamd_->ApplySenderFilters(req.Ctx(), *repo_);
  if (res.Err) log::Warn("apply sender filters to rspamd failed", {log::Err(*res.Err)});
}

void MailFiltersHandler::applyContents(const http::Request& req) const {
  if (!rspamd_) return;
  // Works like applySenders, for content filters. A failure is only logged, and the request still
  // succeeds.
  auto res = rspamd_->ApplyContentFilters(req.Ctx(), *repo_);
  if (res.Err) log::Warn("apply content filters to rspamd failed", {log::Err(*res.Err)});
}

// -- Sender filters ------------------------------------------------------------

http::Response MailFiltersHandler::ListSenders(http::Request& req) {
  auto list = repo_->ListSenders(req.Ctx());
  if (!list) return http::ErrorJSON(500, list.error().Text());
  // The list is wrapped as {"filters": [...]} rather than sent as a bare array.
  return http::Response::JSON(200, json::Object{{"filters", *list}}.Encode());
}

http::Response MailFiltersHandler::CreateSender(http::Request& req) {
  auto in = json::Decode<mailfilters::SenderFilter>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  // Validation happens in the repository: an invalid filter comes back as kInvalid, which
  // filterError turns into 400.
  auto stored = repo_->CreateSender(req.Ctx(), std::move(*in));
  if (!stored) return filterError(stored.error());
  if (audit_) {
    // The audit subject is the filter's Value as stored, and the detail is the whole stored
    // filter.
    writeAudit(*audit_, req, "mail_sender_filter.create", stored->Value, audit::MustMarshalDetail(*stored));
  }
  // The push runs after the audit and cannot change the 201 answer.
  applySenders(req);
  return http::Response::JSON(201, json::Encode(*stored));
}

http::Response MailFiltersHandler::UpdateSender(http::Request& req) {
  auto id = parseIDParam(req);
  // A missing or malformed id returns parseIDParam's ready-made error response before the body is
  // read.
  if (!id) return id.error();
  auto in = json::Decode<mailfilters::SenderFilter>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  auto stored = repo_->UpdateSender(req.Ctx(), *id, std::move(*in));
  if (!stored) return filterError(stored.error());
  if (audit_) {
    writeAudit(*audit_, req, "mail_sender_filter.update", stored->Value, audit::MustMarshalDetail(*stored));
  }
  applySenders(req);
  return http::Response::JSON(200, json::Encode(*stored));
}

http::Response MailFiltersHandler::DeleteSender(http::Request& req) {
  auto id = parseIDParam(req);
  if (!id) return id.error();
  // Deleting an unknown id is answered by filterError, which gives 404 when the repository reports
  // kNotFound.
  if (auto st = repo_->DeleteSender(req.Ctx(), *id); !st) return filterError(st.error());
  if (audit_) {
    // Nothing is left to read after the delete, so the subject is the id as text and the detail is
    // only {"id": id}.
    writeAudit(*audit_, req, "mail_sender_filter.delete", std::to_string(*id),
               audit::MustMarshalDetail(json::Object{{"id", *id}}));
  }
  applySenders(req);
  return http::Response::Empty(204);
}

// -- Content filters -----------------------------------------------------------

http::Response MailFiltersHandler::ListContents(http::Request& req) {
  auto list = repo_->ListContents(req.Ctx());
  if (!list) return http::ErrorJSON(500, list.error().Text());
  return http::Response::JSON(200, json::Object{{"filters", *list}}.Encode());
}

http::Response MailFiltersHandler::CreateContent(http::Request& req) {
  auto in = json::Decode<mailfilters::ContentFilter>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  auto stored = repo_->CreateContent(req.Ctx(), std::move(*in));
  if (!stored) return filterError(stored.error());
  if (audit_) {
    // Content filters are audited under their Pattern rather than a Value.
    writeAudit(*audit_, req, "mail_content_filter.create", stored->Pattern, audit::MustMarshalDetail(*stored));
  }
  applyContents(req);
  return http::Response::JSON(201, json::Encode(*stored));
}

http::Response MailFiltersHandler::UpdateContent(http::Request& req) {
  auto id = parseIDParam(req);
  if (!id) return id.error();
  auto in = json::Decode<mailfilters::ContentFilter>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  auto stored = repo_->UpdateContent(req.Ctx(), *id, std::move(*in));
  if (!stored) return filterError(stored.error());
  if (audit_) {
    writeAudit(*audit_, req, "mail_content_filter.update", stored->Pattern, audit::MustMarshalDetail(*stored));
  }
  applyContents(req);
  return http::Response::JSON(200, json::Encode(*stored));
}

http::Response MailFiltersHandler::DeleteContent(http::Request& req) {
  auto id = parseIDParam(req);
  if (!id) return id.error();
  if (auto st = repo_->DeleteContent(req.Ctx(), *id); !st) return filterError(st.error());
  if (audit_) {
    writeAudit(*audit_, req, "mail_content_filter.delete", std::to_string(*id),
               audit::MustMarshalDetail(json::Object{{"id", *id}}));
  }
  // Only the content set is pushed; the sender set is left untouched by content changes.
  applyContents(req);
  return http::Response::Empty(204);
}

}  // namespace orvane::handlers
