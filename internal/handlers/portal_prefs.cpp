/*
 * Serves the signed-in portal user's preferences and alias addresses, and the public two-step page
 * that confirms an alias. Register mounts the two confirmation routes on the root group and
 * everything else under /portal behind portalSession, so each session route takes its user from
 * portalUser and scopes its repository call to that address. CreateAlias stores a pending alias
 * and mails its token. The GET route only looks the token up with Pending and shows a button, and
 * only that button's POST spends the token through Confirm. Changes are audited only after the
 * repository call has succeeded.
 */
#include "internal/handlers/portal_prefs.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "internal/handlers/binding.hpp"
#include "internal/handlers/digest.hpp"
#include "internal/handlers/ids.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/mail/mail.hpp"

namespace orvane::handlers {

namespace json = platform::json;
namespace mail = platform::mail;

namespace {

// The confirmation mail's own deadline, cut from the request's.
constexpr std::chrono::seconds kAliasMailTimeout{30};

// Body of POST /portal/aliases.
struct aliasRequest {
  // Filled from the JSON key alias_email and marked Required by the rule table below; it is the
  // body's only field.
  std::string AliasEmail;
};
// Field table that maps the wire name alias_email onto AliasEmail when the body is bound.
const json::Table<aliasRequest> kAliasRequestFields{"aliasRequest", {
    {"alias_email", &aliasRequest::AliasEmail},
}};
// Returns kAliasRequestFields for any aliasRequest pointer; the pointer only selects this overload
// and is never read.
const auto& TableOf(const aliasRequest*) { return kAliasRequestFields; }

// Built once on first call as a function-local static and then shared by every CreateAlias
// request; a body that fails these rules is answered 400 before the repository is reached.
const RuleTable<aliasRequest>& aliasRequestRules() {
  static const RuleTable<aliasRequest> table{"aliasRequest", {
      {"AliasEmail", &aliasRequest::AliasEmail, {Required()}},
  }};
  return table;
}

// The alias confirmation result page: heading and sub-line escaped by the
// page template; the paragraph only when both addresses are known.
http::Response aliasPage(int status, std::string_view colour, std::string_view heading, std::string_view subline,
                         std::string_view alias = {}, std::string_view primary = {}) {
  // Stays empty unless both addresses are given, so the 404 page built by invalidAliasLink carries
  // no paragraph.
  std::string paragraph;
  if (!alias.empty() && !primary.empty()) {
    // Each address is escaped here with EscapeHTMLPage before being joined into the HTML
    // paragraph.
    paragraph = "<div style=\"color:#0F172A;\"><strong>" + mail::EscapeHTMLPage(alias) +
                "</strong> ist jetzt mit <strong>" + mail::EscapeHTMLPage(primary) +
                "</strong> verkn\xC3\xBCpft.</div>\n"
                "<div style=\"margin-top:8px;font-size:12px;color:#94A3B8;\">"
                "Quarant\xC3\xA4ne-Eintr\xC3\xA4ge f\xC3\xBCr diese Adresse erscheinen ab sofort in Ihrem Portal.</div>";
  }
  return resultPage(status, colour, heading, subline, paragraph);
}

http::Response invalidAliasLink() {
  // Used for every failure of both confirmation routes, so the page is the same for an unknown
  // token and a spent one, always with status 404.
  return aliasPage(404, kPageRed, "Link ung\xC3\xBCltig oder bereits verwendet",
                   "Link is invalid or has already been used.");
}

// The button of the confirmation mail has this colour too.
constexpr std::string_view kAliasButton = "#2563EB";

}  // namespace

// The repositories are moved out of Deps. Signer is kept only as a raw pointer, which is why it
// must outlive the handler, and MaxAliases stays fixed for the handler's lifetime.
PortalPrefsHandler::PortalPrefsHandler(Deps d)
    : prefs_(std::move(d.Prefs)),
      aliases_(std::move(d.Aliases)),
      aliasMailer_(std::move(d.AliasMailer)),
      audit_(std::move(d.Audit)),
      signer_(d.Signer),
      maxAliases_(d.MaxAliases) {}

void PortalPrefsHandler::Register(http::Group& g) {
  // Public: the link of the confirmation mail.
  g.GET("/portal/aliases/confirm", [this](http::Request& r) { return ConfirmAlias(r); });
  // The only route that spends a token; like the GET above it is public, so no portal session is
  // checked.
  g.POST("/portal/aliases/confirm", [this](http::Request& r) { return PerformAliasConfirm(r); });

  // Every route added to s runs after portalSession with signer_, which is what lets the handlers
  // below call portalUser.
  auto s = g.Sub("/portal", {portalSession(signer_)});
  s.GET("/prefs", [this](http::Request& r) { return GetPrefs(r); });
  s.PUT("/prefs", [this](http::Request& r) { return UpdatePrefs(r); });
  s.GET("/aliases", [this](http::Request& r) { return ListAliases(r); });
  s.POST("/aliases", [this](http::Request& r) { return CreateAlias(r); });
  s.DELETE("/aliases/:id", [this](http::Request& r) { return DeleteAlias(r); });
}

// -- preferences ---------------------------------------------------------------------

http::Response PortalPrefsHandler::GetPrefs(http::Request& req) {
  // Any repository failure becomes 500 with its text; there is no not-found answer on this route.
  auto p = portalRepo(prefs_).Get(req.Ctx(), portalUser(req));
  if (!p) return http::ErrorJSON(500, p.error().Text());
  return http::Response::JSON(200, json::Encode(*p));
}

http::Response PortalPrefsHandler::UpdatePrefs(http::Request& req) {
  const std::string user = portalUser(req);
  // Decodes the whole Prefs from the body; a decode error is answered 400 before anything is
  // stored.
  auto in = json::Decode<portalprefs::Prefs>(req.Body());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  in->Email = user;  // always the signed-in mailbox
  // Update receives the full Prefs with Email already forced to the session user, so an address in
  // the body cannot redirect the write to another mailbox.
  auto stored = portalRepo(prefs_).Update(req.Ctx(), *in);
  if (!stored) return http::ErrorJSON(500, stored.error().Text());
  // The audit detail is the stored Prefs returned by Update, not the decoded input.
  auditAs(req, user, "portal.prefs.update", user, audit::MustMarshalDetail(*stored));
  return http::Response::JSON(200, json::Encode(*stored));
}

// -- aliases -------------------------------------------------------------------------

http::Response PortalPrefsHandler::ListAliases(http::Request& req) {
  // Looked up by the signed-in user as primary address.
  auto list = portalRepo(aliases_).ListByPrimary(req.Ctx(), portalUser(req));
  if (!list) return http::ErrorJSON(500, list.error().Text());
  return http::Response::JSON(200, json::Object{{"aliases", *list}}.Encode());
}

http::Response PortalPrefsHandler::CreateAlias(http::Request& req) {
  const std::string user = portalUser(req);
  // Bind applies the aliasRequest field table and rules; a missing alias_email fails here with
  // 400.
  auto in = Bind(req, aliasRequestRules());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  // maxAliases_ is handed to the repository, which enforces the limit; on success the result
  // carries the stored row and the confirmation token.
  auto created = portalRepo(aliases_).Create(req.Ctx(), user, in->AliasEmail, maxAliases_);
  // Errors are mapped by kind. Same address and invalid input give 400, a reached limit gives 409,
  // and anything else gives 500. Only kSameAddress gets the fixed text same_address; the others
  // carry their error text.
  if (!created) {
    if (created.error().Is(portalaliases::kSameAddress)) return http::ErrorJSON(400, "same_address");
    if (created.error().Is(portalaliases::kInvalid)) return http::ErrorJSON(400, created.error().Text());
    if (created.error().Is(portalaliases::kLimitReached)) return http::ErrorJSON(409, created.error().Text());
    return http::ErrorJSON(500, created.error().Text());
  }
  // A reference into created, which stays alive through the mail block and the audit below.
  const portalaliases::Alias& stored = created->Stored;
  {
    auto ctx = Context::WithTimeout(req.Ctx(), kAliasMailTimeout);
    // CancelGuard ends ctx when the block is left, both on the 502 return and on the normal path.
    CancelGuard done(ctx);
    // The pending row stays: the user sees it and may ask again.
    if (auto st = portalRepo(aliasMailer_).SendConfirmation(ctx, stored.PrimaryEmail, stored.AliasEmail, created->Token);
        !st) {
      // The 502 still carries the stored alias so it can be shown as pending, and nothing is
      // rolled back. A failed send also writes no portal.alias.request audit entry.
      return http::Response::JSON(
          502, json::Object{{"alias", stored}, {"error", "mail_send_failed: " + st.error().Text()}}.Encode());
    }
  }
  auditAs(req, user, "portal.alias.request", stored.AliasEmail, audit::MustMarshalDetail(stored));
  return http::Response::JSON(201, json::Encode(stored));
}

http::Response PortalPrefsHandler::DeleteAlias(http::Request& req) {
  const std::string user = portalUser(req);
  int64_t id = 0;
  // parsePortalID fills id from the path; an unparseable id ends here with invalidID before the
  // repository is touched.
  if (!parsePortalID(req, id)) return invalidID();
  // Delete is given the signed-in user along with the id; kNotFound answers portalNotFound, any
  // other error 500.
  if (auto st = portalRepo(aliases_).Delete(req.Ctx(), id, user); !st) {
    if (st.error().Is(portalaliases::kNotFound)) return portalNotFound();
    return http::ErrorJSON(500, st.error().Text());
  }
  // The subject is the numeric id as text, since Delete returns no row to describe.
  auditAs(req, user, "portal.alias.delete", std::to_string(id), audit::MustMarshalDetail(json::Object{{"id", id}}));
  return http::Response::Empty(204);
}

http::Response PortalPrefsHandler::ConfirmAlias(http::Request& req) {
  // Only looked at: the alias owner's mail scanner opens the link too, and
  // must not be the one who confirms.
  auto pending = portalRepo(aliases_).Pending(req.Ctx(), req.Query("token"));
  // Whatever Pending rejects gets the one 404 page.
  if (!pending) return invalidAliasLink();
  // Both addresses come from the pending row and are escaped before going into the HTML paragraph.
  const std::string paragraph =
      "<strong>" + mail::EscapeHTMLPage(pending->PrimaryEmail) +
      "</strong> m\xC3\xB6" "chte die Quarant\xC3\xA4ne-Eintr\xC3\xA4ge f\xC3\xBCr <strong>" +
      mail::EscapeHTMLPage(pending->AliasEmail) +
      "</strong> in sein eigenes Portal-Postfach einbinden.\n"
      "<div style=\"margin-top:8px;font-size:12px;color:#94A3B8;\">"
      "Best\xC3\xA4tigen Sie nur, wenn Sie diese Weitergabe ausdr\xC3\xBC" "cklich w\xC3\xBCnschen.</div>";
  // The button posts to sameTarget(req), so the POST repeats the query that carries the token just
  // checked.
  return resultPage(200, kPageDark, "Zuordnung best\xC3\xA4tigen?", "Confirm alias mapping?", paragraph,
                    postButton(sameTarget(req), kAliasButton, "Zuordnung best\xC3\xA4tigen / Confirm alias"));
}

http::Response PortalPrefsHandler::PerformAliasConfirm(http::Request& req) {
  // Unknown, spent, expired, empty or unreadable: one page for all.
  auto confirmed = portalRepo(aliases_).Confirm(req.Ctx(), req.Query("token"));
  // Confirm spends the token; any failure shows invalidAliasLink.
  if (!confirmed) return invalidAliasLink();
  // There is no session on this route, so the alias address is recorded as actor and the primary
  // address as subject.
  auditAs(req, confirmed->AliasEmail, "portal.alias.confirm", confirmed->PrimaryEmail,
          audit::MustMarshalDetail(*confirmed));
  // Passing both addresses makes aliasPage add the paragraph that names them.
  return aliasPage(200, kPageGreen, "Zuordnung best\xC3\xA4tigt", "Alias mapping confirmed.", confirmed->AliasEmail,
                   confirmed->PrimaryEmail);
}

}  // namespace orvane::handlers
