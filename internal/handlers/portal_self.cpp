// The signed-in portal user's own quarantine, filter rules, preferences and
// alias addresses, and the public alias confirmation page. Every route here
// confines the user to their own data: whatever is not theirs answers like
// something that does not exist.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/handlers/binding.hpp"
#include "internal/handlers/digest.hpp"
#include "internal/handlers/ids.hpp"
#include "internal/handlers/mailfilters.hpp"
#include "internal/handlers/portal.hpp"
#include "internal/handlers/quarantine.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/mail/mail.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/mailfilters/filters.hpp"
#include "internal/services/portalaliases/aliases.hpp"
#include "internal/services/portalprefs/prefs.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace orvane::handlers {

namespace json = platform::json;
namespace mail = platform::mail;
using quarantine::Message;

namespace {

// The confirmation mail's own deadline, cut from the request's.
constexpr std::chrono::seconds kAliasMailTimeout{30};

// Body of POST /portal/aliases.
struct aliasRequest {
  // Filled from the JSON key alias_email by the field table below.
  std::string AliasEmail;
};
// Maps the wire name alias_email onto AliasEmail for binding.
const json::Table<aliasRequest> kAliasRequestFields{"aliasRequest", {
    {"alias_email", &aliasRequest::AliasEmail},
}};
// Returns kAliasRequestFields; the pointer argument only selects this overload and is not read.
const auto& TableOf(const aliasRequest*) { return kAliasRequestFields; }

// Built once, on first use, and shared by every CreateAlias call; its Required rule makes a
// missing alias_email a 400.
const RuleTable<aliasRequest>& aliasRequestRules() {
  static const RuleTable<aliasRequest> table{"aliasRequest", {
      {"AliasEmail", &aliasRequest::AliasEmail, {Required()}},
  }};
  return table;
}

// The one answer for anything missing or not the user's: 404 with the text not_found.
http::Response notFound() { return http::ErrorJSON(404, "not_found"); }

// A route whose repository the program did not provide is a wiring fault.
template <typename T>
T& must(const std::shared_ptr<T>& p) {
  // Throws std::logic_error instead of answering, so a missing repository surfaces on the first
  // request that needs it, while routes that do not use it keep working.
  if (!p) throw std::logic_error("portal handler: repository missing");
  return *p;
}

// The signed-in user: the verified token's actor, trimmed and lower-cased.
// The session check runs before every route that calls this.
std::string userOf(const http::Request& req) {
  const session::Token* tok = PortalHandler::tokenFromCtx(req);
  // A null token means the route ran without the session check, and that is treated as a wiring
  // fault too.
  if (tok == nullptr) throw std::logic_error("portal handler: no session token");
  return LowerASCII(TrimSpace(tok->Actor));
}

// A sender filter is the user's when sameEmail matches its UserEmail with the user.
bool ownsSender(const mailfilters::SenderFilter& f, const std::string& user) { return sameEmail(f.UserEmail, user); }
bool ownsContent(const mailfilters::ContentFilter& f, const std::string& user) {
  // A content filter must also have Scope "user", so a filter of any other scope is not the user's
  // even when its address matches.
  return f.Scope == "user" && sameEmail(f.UserEmail, user);
}

// The alias confirmation result page: heading and sub-line escaped by the
// page template; the paragraph only when both addresses are known.
http::Response aliasPage(int status, std::string_view colour, std::string_view heading, std::string_view subline,
                         std::string_view alias = {}, std::string_view primary = {}) {
  // Stays empty unless both addresses are given, so the 404 page gets no paragraph.
  std::string paragraph;
  if (!alias.empty() && !primary.empty()) {
    // Each address is escaped with EscapeHTMLPage before being joined into the HTML.
    paragraph = "<div style=\"color:#0F172A;\"><strong>" + mail::EscapeHTMLPage(alias) +
                "</strong> ist jetzt mit <strong>" + mail::EscapeHTMLPage(primary) +
                "</strong> verkn\xC3\xBCpft.</div>\n"
                "<div style=\"margin-top:8px;font-size:12px;color:#94A3B8;\">"
                "Quarant\xC3\xA4ne-Eintr\xC3\xA4ge f\xC3\xBCr diese Adresse erscheinen ab sofort in Ihrem Portal.</div>";
  }
  return resultPage(status, colour, heading, subline, paragraph);
}

http::Response invalidAliasLink() {
  // Shared by every failure of both confirmation routes, always with status 404.
  return aliasPage(404, kPageRed, "Link ung\xC3\xBCltig oder bereits verwendet",
                   "Link is invalid or has already been used.");
}

// The button of the confirmation mail has this colour too.
constexpr std::string_view kAliasButton = "#2563EB";

}  // namespace

// -- shared pieces ---------------------------------------------------------------

void PortalHandler::auditAs(const http::Request& req, const std::string& actor, std::string action,
                            std::string subject, json::RawJSON detail) const {
  // Without an audit repository nothing is logged and the caller's result is unaffected.
  if (!audit_) return;
  audit::Entry e;
  e.Actor = actor;
  e.Action = std::move(action);
  e.Subject = std::move(subject);
  e.Detail = std::move(detail);
  (void)audit_->Log(req.Ctx(), e);  // the change stands either way
}

std::vector<std::string> PortalHandler::recipientSet(const http::Request& req, const std::string& user) const {
  // The user's own address comes first and is always present.
  std::vector<std::string> set{user};
  if (!aliases_) return set;
  // Without the aliases the user still sees their own mail.
  auto confirmed = aliases_->ConfirmedAliases(req.Ctx(), user);
  if (!confirmed) return set;
  for (auto& a : *confirmed) {
    // Empty entries and the user's own address are skipped. For example, user a@x with aliases "",
    // a@x and c@y gives [a@x, c@y].
    if (a.empty() || a == user) continue;
    set.push_back(std::move(a));
  }
  return set;
}

std::expected<Message, http::Response> PortalHandler::ownMessage(http::Request& req, const std::string& user) const {
  int64_t id = 0;
  // A bad id answers invalidID before any lookup.
  if (!parsePortalID(req, id)) return std::unexpected(invalidID());
  // A missing message, a database error and another user's message all
  // look alike, so ids reveal nothing.
  auto m = must(quarantine_).Get(req.Ctx(), id);
  // A failed Get answers the same 404 as a foreign message.
  if (!m) return std::unexpected(notFound());
  // The stored recipient is only lower-cased: a stray blank makes it
  // nobody's.
  const std::string rcpt = LowerASCII(m->Recipient);
  // Exact string equality against each address; recipientSet does one alias lookup per call.
  for (const auto& r : recipientSet(req, user)) {
    if (r == rcpt) return std::move(*m);
  }
  // The message was found but is addressed elsewhere, so it answers the same as a missing one.
  return std::unexpected(notFound());
}

// -- quarantine --------------------------------------------------------------------

http::Response PortalHandler::List(http::Request& req) {
  const std::string user = userOf(req);
  const auto recipients = recipientSet(req, user);
  int64_t limit = quarantine::kDefaultListLimit;
  // A present but unparseable limit becomes 0 and goes to the repository as is; without the
  // parameter kDefaultListLimit applies.
  if (req.HasQuery("limit")) limit = parseInt64(req.Query("limit")).value_or(0);
  auto list = must(quarantine_).ListForRecipients(req.Ctx(), recipients, limit);
  if (!list) return http::ErrorJSON(500, list.error().Text());
  // The searched recipient set is returned alongside the messages.
  return http::Response::JSON(200, json::Object{{"messages", *list}, {"recipients", recipients}}.Encode());
}

http::Response PortalHandler::Get(http::Request& req) {
  auto m = ownMessage(req, userOf(req));
  if (!m) return std::move(m.error());
  return http::Response::JSON(200, json::Encode(*m));
}

http::Response PortalHandler::DownloadBody(http::Request& req) {
  auto m = ownMessage(req, userOf(req));
  if (!m) return std::move(m.error());
  return quarantineDownload(*quarantine_, *m);
}

http::Response PortalHandler::Release(http::Request& req) {
  const std::string user = userOf(req);
  auto m = ownMessage(req, user);
  if (!m) return std::move(m.error());
  // The message is resubmitted before its status changes. quarantineResubmit yields a response
  // only on failure, and that response is returned unchanged. It is given baseContext() as its
  // context rather than req.Ctx().
  if (auto failed = quarantineResubmit(*quarantine_, *m, quarantine::kSendmailBinary, baseContext())) {
    return std::move(*failed);
  }
  // The message is with the mail system by now; a status conflict here is
  // still an error for the user (it was released or discarded meanwhile).
  auto released = quarantine_->MarkReleased(req.Ctx(), m->ID, user);
  if (!released) return http::ErrorJSON(500, released.error().Text());
  // The audit subject is the short form of the stored BlobID.
  auditAs(req, user, "portal.release", quarantine::ShortID(released->BlobID), audit::MustMarshalDetail(*released));
  return http::Response::JSON(200, json::Encode(*released));
}

http::Response PortalHandler::Discard(http::Request& req) {
  const std::string user = userOf(req);
  auto m = ownMessage(req, user);
  if (!m) return std::move(m.error());
  // The status change comes first, and the blob is removed only once it has succeeded.
  auto discarded = quarantine_->MarkDiscarded(req.Ctx(), m->ID, user);
  if (!discarded) return http::ErrorJSON(500, discarded.error().Text());
  (void)quarantine_->RemoveBlob(*discarded);  // the row is final; a leftover file is only disk space
  auditAs(req, user, "portal.discard", quarantine::ShortID(discarded->BlobID), audit::MustMarshalDetail(*discarded));
  return http::Response::JSON(200, json::Encode(*discarded));
}

// -- sender filters ------------------------------------------------------------------
// The portal stores rules only; they reach Rspamd with the next
// administrator change or regenerate.

http::Response PortalHandler::ListSenderFilters(http::Request& req) {
  // Only the rules stored for the signed-in user's address are listed.
  auto list = must(filters_).ListSendersForUser(req.Ctx(), userOf(req));
  if (!list) return http::ErrorJSON(500, list.error().Text());
  return http::Response::JSON(200, json::Object{{"filters", *list}}.Encode());
}

http::Response PortalHandler::CreateSenderFilter(http::Request& req) {
  const std::string user = userOf(req);
  auto in = json::Decode<mailfilters::SenderFilter>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  // Owner and domain come from the session, not the body: UserEmail is overwritten and DomainID
  // cleared, so the stored rule is a user rule.
  in->UserEmail = user;
  in->DomainID.reset();
  // limits_.MaxFilters goes to the repository to enforce; any of its errors is mapped by
  // filterError.
  auto stored = must(filters_).CreateUserSender(req.Ctx(), std::move(*in), limits_.MaxFilters);
  if (!stored) return filterError(stored.error());
  // Audited under the filter's Value.
  auditAs(req, user, "portal.sender_filter.create", stored->Value, audit::MustMarshalDetail(*stored));
  return http::Response::JSON(201, json::Encode(*stored));
}

http::Response PortalHandler::UpdateSenderFilter(http::Request& req) {
  const std::string user = userOf(req);
  int64_t id = 0;
  if (!parsePortalID(req, id)) return invalidID();
  // The current row is loaded to check ownership; a missing row and another user's rule both
  // answer not_found.
  auto current = must(filters_).GetSender(req.Ctx(), id);
  if (!current || !ownsSender(*current, user)) return notFound();
  // The body is decoded only after the ownership check, so a foreign id answers 404 even when the
  // body is malformed.
  auto in = json::Decode<mailfilters::SenderFilter>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  in->UserEmail = user;
  in->DomainID.reset();
  // UpdateSender receives the id and the decoded filter with owner and domain already forced.
  auto stored = filters_->UpdateSender(req.Ctx(), id, std::move(*in));
  if (!stored) return filterError(stored.error());
  auditAs(req, user, "portal.sender_filter.update", stored->Value, audit::MustMarshalDetail(*stored));
  return http::Response::JSON(200, json::Encode(*stored));
}

http::Response PortalHandler::DeleteSenderFilter(http::Request& req) {
  const std::string user = userOf(req);
  int64_t id = 0;
  if (!parsePortalID(req, id)) return invalidID();
  // Ownership is checked before anything is deleted, so a foreign id deletes nothing.
  auto current = must(filters_).GetSender(req.Ctx(), id);
  if (!current || !ownsSender(*current, user)) return notFound();
  if (auto st = filters_->DeleteSender(req.Ctx(), id); !st) return filterError(st.error());
  auditAs(req, user, "portal.sender_filter.delete", std::to_string(id),
          audit::MustMarshalDetail(json::Object{{"id", id}}));
  return http::Response::Empty(204);
}

// -- content filters -----------------------------------------------------------------

http::Response PortalHandler::ListContentFilters(http::Request& req) {
  // Only the content rules stored for the signed-in user's address are listed.
  auto list = must(filters_).ListContentsForUser(req.Ctx(), userOf(req));
  if (!list) return http::ErrorJSON(500, list.error().Text());
  return http::Response::JSON(200, json::Object{{"filters", *list}}.Encode());
}

http::Response PortalHandler::CreateContentFilter(http::Request& req) {
  const std::string user = userOf(req);
  auto in = json::Decode<mailfilters::ContentFilter>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  // Scope is forced to "user", which is also what ownsContent requires on later updates and
  // deletes.
  in->Scope = "user";
  in->UserEmail = user;
  in->DomainID.reset();
  // The repository enforces limits_.MaxFilters; filterError maps its errors.
  auto stored = must(filters_).CreateUserContent(req.Ctx(), std::move(*in), limits_.MaxFilters);
  if (!stored) return filterError(stored.error());
  auditAs(req, user, "portal.content_filter.create", stored->Pattern, audit::MustMarshalDetail(*stored));
  return http::Response::JSON(201, json::Encode(*stored));
}

http::Response PortalHandler::UpdateContentFilter(http::Request& req) {
  const std::string user = userOf(req);
  int64_t id = 0;
  if (!parsePortalID(req, id)) return invalidID();
  // A missing rule, another user's rule, or one of another scope all answer not_found.
  auto current = must(filters_).GetContent(req.Ctx(), id);
  if (!current || !ownsContent(*current, user)) return notFound();
  auto in = json::Decode<mailfilters::ContentFilter>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  in->Scope = "user";
  in->UserEmail = user;
  in->DomainID.reset();
  // Scope, UserEmail and DomainID were reset after decoding, so the body cannot move the rule to
  // another owner or scope.
  auto stored = filters_->UpdateContent(req.Ctx(), id, std::move(*in));
  if (!stored) return filterError(stored.error());
  auditAs(req, user, "portal.content_filter.update", stored->Pattern, audit::MustMarshalDetail(*stored));
  return http::Response::JSON(200, json::Encode(*stored));
}

http::Response PortalHandler::DeleteContentFilter(http::Request& req) {
  const std::string user = userOf(req);
  int64_t id = 0;
  if (!parsePortalID(req, id)) return invalidID();
  auto current = must(filters_).GetContent(req.Ctx(), id);
  if (!current || !ownsContent(*current, user)) return notFound();
  // Deleted only after the ownership check above has passed.
  if (auto st = filters_->DeleteContent(req.Ctx(), id); !st) return filterError(st.error());
  auditAs(req, user, "portal.content_filter.delete", std::to_string(id),
          audit::MustMarshalDetail(json::Object{{"id", id}}));
  return http::Response::Empty(204);
}

// -- preferences ---------------------------------------------------------------------

http::Response PortalHandler::GetPrefs(http::Request& req) {
  // Any failure of Get becomes 500 with its text.
  auto p = must(prefs_).Get(req.Ctx(), userOf(req));
  if (!p) return http::ErrorJSON(500, p.error().Text());
  return http::Response::JSON(200, json::Encode(*p));
}

http::Response PortalHandler::UpdatePrefs(http::Request& req) {
  const std::string user = userOf(req);
  auto in = json::Decode<portalprefs::Prefs>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  in->Email = user;  // always the signed-in mailbox
  // Update receives the full Prefs with Email forced to the session user.
  auto stored = must(prefs_).Update(req.Ctx(), *in);
  if (!stored) return http::ErrorJSON(500, stored.error().Text());
  auditAs(req, user, "portal.prefs.update", user, audit::MustMarshalDetail(*stored));
  return http::Response::JSON(200, json::Encode(*stored));
}

// -- aliases -------------------------------------------------------------------------

http::Response PortalHandler::ListAliases(http::Request& req) {
  // Looked up by the signed-in user as primary address.
  auto list = must(aliases_).ListByPrimary(req.Ctx(), userOf(req));
  if (!list) return http::ErrorJSON(500, list.error().Text());
  return http::Response::JSON(200, json::Object{{"aliases", *list}}.Encode());
}

http::Response PortalHandler::CreateAlias(http::Request& req) {
  const std::string user = userOf(req);
  auto in = Bind(req, aliasRequestRules());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  // The repository enforces limits_.MaxAliases and returns the stored row with its confirmation
  // token.
  auto created = must(aliases_).Create(req.Ctx(), user, in->AliasEmail, limits_.MaxAliases);
  // Errors are mapped by kind. Same address and invalid input give 400, a reached limit gives 409,
  // and anything else gives 500.
  if (!created) {
    if (created.error().Is(portalaliases::kSameAddress)) return http::ErrorJSON(400, "same_address");
    if (created.error().Is(portalaliases::kInvalid)) return http::ErrorJSON(400, created.error().Text());
    if (created.error().Is(portalaliases::kLimitReached)) return http::ErrorJSON(409, created.error().Text());
    return http::ErrorJSON(500, created.error().Text());
  }
  const portalaliases::Alias& stored = created->Stored;
  {
    // The mail's context is derived from the request's, so it ends at whichever deadline comes
    // first; CancelGuard ends it when the block is left.
    auto ctx = Context::WithTimeout(req.Ctx(), kAliasMailTimeout);
    CancelGuard done(ctx);
    // The pending row stays: the user sees it and may ask again.
    if (auto st = must(aliasMailer_).SendConfirmation(ctx, stored.PrimaryEmail, stored.AliasEmail, created->Token);
        !st) {
      // The 502 still carries the stored alias; nothing is rolled back and no audit entry is
      // written.
      return http::Response::JSON(
          502, json::Object{{"alias", stored}, {"error", "mail_send_failed: " + st.error().Text()}}.Encode());
    }
  }
  // Audited only after the confirmation mail was sent.
  auditAs(req, user, "portal.alias.request", stored.AliasEmail, audit::MustMarshalDetail(stored));
  return http::Response::JSON(201, json::Encode(stored));
}

http::Response PortalHandler::DeleteAlias(http::Request& req) {
  const std::string user = userOf(req);
  int64_t id = 0;
  if (!parsePortalID(req, id)) return invalidID();
  // Delete is given the user as well as the id; kNotFound answers not_found, any other error 500.
  if (auto st = must(aliases_).Delete(req.Ctx(), id, user); !st) {
    if (st.error().Is(portalaliases::kNotFound)) return notFound();
    return http::ErrorJSON(500, st.error().Text());
  }
  auditAs(req, user, "portal.alias.delete", std::to_string(id), audit::MustMarshalDetail(json::Object{{"id", id}}));
  return http::Response::Empty(204);
}

http::Response PortalHandler::ConfirmAlias(http::Request& req) {
  // Only looked at: the alias owner's mail scanner opens the link too, and
  // must not be the one who confirms.
  auto pending = must(aliases_).Pending(req.Ctx(), req.Query("token"));
  // Whatever Pending rejects gets the one 404 page.
  if (!pending) return invalidAliasLink();
  const std::string paragraph =
      "<strong>" + mail::EscapeHTMLPage(pending->PrimaryEmail) +
      "</strong> m\xC3\xB6" "chte die Quarant\xC3\xA4ne-Eintr\xC3\xA4ge f\xC3\xBCr <strong>" +
      mail::EscapeHTMLPage(pending->AliasEmail) +
      "</strong> in sein eigenes Portal-Postfach einbinden.\n"
      "<div style=\"margin-top:8px;font-size:12px;color:#94A3B8;\">"
      "Best\xC3\xA4tigen Sie nur, wenn Sie diese Weitergabe ausdr\xC3\xBC" "cklich w\xC3\xBCnschen.</div>";
  // The button posts to sameTarget(req), repeating the query that holds the token.
  return resultPage(200, kPageDark, "Zuordnung best\xC3\xA4tigen?", "Confirm alias mapping?", paragraph,
                    postButton(sameTarget(req), kAliasButton, "Zuordnung best\xC3\xA4tigen / Confirm alias"));
}

http::Response PortalHandler::PerformAliasConfirm(http::Request& req) {
  // Unknown, spent, expired, empty or unreadable: one page for all.
  auto confirmed = must(aliases_).Confirm(req.Ctx(), req.Query("token"));
  if (!confirmed) return invalidAliasLink();
  // There is no session on this route, so the alias address is recorded as actor and the primary
  // address as subject.
  auditAs(req, confirmed->AliasEmail, "portal.alias.confirm", confirmed->PrimaryEmail,
          audit::MustMarshalDetail(*confirmed));
  // Passing both addresses adds the paragraph that names them.
  return aliasPage(200, kPageGreen, "Zuordnung best\xC3\xA4tigt", "Alias mapping confirmed.", confirmed->AliasEmail,
                   confirmed->PrimaryEmail);
}

}  // namespace orvane::handlers
