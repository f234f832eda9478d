/*
 * Serves the administrator's digest run and the digest mail's public one-click links. A link takes
 * two steps. A GET (PublicAction) only checks the token and answers a confirmation page whose form
 * POSTs to the same address. The POST (PerformAction) consumes the token, then releases, discards
 * or redirects. All pages come from one template through renderResultPage. act hands release and
 * discard to the quarantine service with an ownership check tying the message's recipient to the
 * token's email.
 */
#include "internal/handlers/digest.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/handlers/actor.hpp"
#include "internal/services/quarantine/actions.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/mail/mail.hpp"
#include "internal/platform/text.hpp"

namespace orvane::handlers {

namespace json = platform::json;
namespace log = platform::log;
namespace mail = platform::mail;

namespace {

// The five placeholders are filled in order: colour, heading, sub-line, paragraph block, form
// block. The template holds no other braces, which fmt would read as placeholders, so styles stay
// inline.
constexpr std::string_view kPageTemplate =
    "<!DOCTYPE html>\n"
    "<html lang=\"de\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Orvane</title>\n"
    "</head>\n"
    "<body style=\"margin:0;padding:48px 16px;background:#F8FAFC;"
    "font-family:-apple-system,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;\">\n"
    "<div style=\"max-width:520px;margin:0 auto;background:#FFFFFF;border:1px solid #E2E8F0;"
    "border-radius:12px;box-shadow:0 4px 16px rgba(15,23,42,0.06);padding:32px;text-align:center;\">\n"
    "<div style=\"font-size:20px;font-weight:600;color:{};\">{}</div>\n"
    "<div style=\"margin-top:6px;font-size:13px;color:#94A3B8;\">{}</div>\n"
    "{}{}"
    "</div>\n"
    "</body>\n"
    "</html>\n";

// Used both when a parameter is missing and when the query's action differs from the token's.
http::Response invalidLink() { return resultPage(400, kPageRed, "Ung\xC3\xBCltiger Link", "Link is invalid."); }

http::Response expiredLink() {
  // Unknown and already spent tokens both come back as kTokenNotFound, so both get this one 404
  // page.
  return resultPage(404, kPageRed, "Link abgelaufen oder bereits verwendet", "Link has expired or has already been used.");
}

// Shows no details; the caller has already logged the lookup error.
http::Response internalError() { return resultPage(500, kPageRed, "Interner Fehler", "Internal error."); }

}  // namespace

std::string renderResultPage(std::string_view colour, std::string_view heading, std::string_view subline,
                             std::string_view paragraphHTML, std::string_view formHTML) {
  // The paragraph block is emitted only when there is text, so a page without it has no empty div.
  std::string paragraph;
  if (!paragraphHTML.empty()) {
    paragraph = fmt::format("<div style=\"margin-top:16px;font-size:14px;color:#475569;\">{}</div>\n", paragraphHTML);
  }
  return fmt::format(kPageTemplate, mail::EscapeHTMLPage(colour), mail::EscapeHTMLPage(heading),
                     mail::EscapeHTMLPage(subline), paragraph, formHTML);
}

http::Response resultPage(int status, std::string_view colour, std::string_view heading, std::string_view subline,
                          std::string_view paragraphHTML, std::string_view formHTML) {
  return http::Response::HTML(status, renderResultPage(colour, heading, subline, paragraphHTML, formHTML));
}

std::string postButton(std::string_view action, std::string_view colour, std::string_view label) {
  // Action, colour and label are all escaped; an '&' in the action becomes &amp; in the attribute,
  // which the browser turns back into '&' before posting.
  return fmt::format(
      "<form method=\"post\" action=\"{}\" style=\"margin-top:24px;\">\n"
      "<button type=\"submit\" style=\"background:{};color:#FFFFFF;border:0;border-radius:8px;"
      "padding:12px 28px;font-size:15px;font-weight:600;cursor:pointer;\">{}</button>\n"
      "</form>\n",
      mail::EscapeHTMLPage(action), mail::EscapeHTMLPage(colour), mail::EscapeHTMLPage(label));
}

std::string sameTarget(const http::Request& req) {
  // Path and query exactly as sent, so the POST repeats the same token and action.
  if (req.RawQuery().empty()) return req.RawPath();
  return req.RawPath() + "?" + req.RawQuery();
}

bool sameEmail(std::string_view a, std::string_view b) { return LowerASCII(a) == LowerASCII(b); }

void DigestHandler::Register(http::Group& api) {
  // A run may take its whole kRunTimeout, longer than the usual request
  // deadline; the audit entry after it gets a little more.
  api.POST("/mail/digest/run", [this](http::Request& r) { return Run(r); },
           {.Timeout = digest::kRunTimeout + std::chrono::seconds(30)});
}

void DigestHandler::RegisterPublic(http::Group root) {
  // Both methods share one path: GET goes to PublicAction, POST to PerformAction.
  root.GET("/portal/digest/action", [this](http::Request& r) { return PublicAction(r); });
  root.POST("/portal/digest/action", [this](http::Request& r) { return PerformAction(r); });
}

http::Response DigestHandler::Run(http::Request& req) {
  auto ctx = Context::WithTimeout(req.Ctx(), digest::kRunTimeout);
  CancelGuard done(ctx);
  auto res = runner_.Emit(ctx);
  // On failure the stats gathered so far are still returned next to the error, and nothing is
  // audited.
  if (res.Err) {
    return http::Response::JSON(500, json::Object{{"error", res.Err->Text()}, {"stats", res.Stats}}.Encode());
  }
  // Audited only after a successful run, and only when there is an audit repo.
  if (audit_) writeAudit(*audit_, req, "mail_digest.run", "", audit::MustMarshalDetail(res.Stats));
  return http::Response::JSON(200, json::Encode(res.Stats));
}

http::Response DigestHandler::PublicAction(http::Request& req) {
  const std::string token = req.Query("token");
  const std::string action = req.Query("action");
  // Missing parameters are refused without touching the token store.
  if (token.empty() || action.empty()) return invalidLink();

  // Only looked at: mail scanners open every link of a mail.
  auto found = tokens_.Check(req.Ctx(), token);
  if (!found) {
    if (found.error().Is(digest::kTokenNotFound)) return expiredLink();
    log::Warn("digest action: token lookup failed", {log::Err(found.error())});
    return internalError();
  }
  // A token is bound to one action: a release token opened with action=discard is refused.
  if (action != found->Action) return invalidLink();

  // Opening the front end changes nothing, so it needs no second click.
  if (found->Action == digest::kView) return PerformAction(req);
  if (found->Action == digest::kRelease) {
    return resultPage(200, kPageDark, "Nachricht zustellen?", "Release this message to your inbox?",
                      "Die Nachricht wird erst zugestellt, wenn Sie auf die Schaltfl\xC3\xA4" "che klicken.",
                      postButton(sameTarget(req), kPageGreen, "Zustellen / Release"));
  }
  if (found->Action == digest::kDiscard) {
    return resultPage(200, kPageDark, "Nachricht verwerfen?", "Discard this message for good?",
                      "Die Nachricht wird erst verworfen, wenn Sie auf die Schaltfl\xC3\xA4" "che klicken.",
                      postButton(sameTarget(req), kPageRed, "Verwerfen / Discard"));
  }
  // Reached only for a token whose stored action is none of the three.
  return resultPage(400, kPageRed, "Unbekannte Aktion", "Unknown action.");
}

http::Response DigestHandler::PerformAction(http::Request& req) {
  const std::string token = req.Query("token");
  const std::string action = req.Query("action");
  if (token.empty() || action.empty()) return invalidLink();

  // The token is spent from here on, whatever follows.
  auto spent = tokens_.Consume(req.Ctx(), token);
  if (!spent) {
    if (spent.error().Is(digest::kTokenNotFound)) return expiredLink();
    log::Warn("digest action: token lookup failed", {log::Err(spent.error())});
    return internalError();
  }
  if (action != spent->Action) return invalidLink();

  if (spent->Action == digest::kView) {
    // A 303 makes the browser follow the redirect with a GET.
    auto r = http::Response::Empty(303);
    r.Header.Set("Location", "/#/quarantine");
    r.Header.Set("Content-Type", "text/html; charset=utf-8");
    return r;
  }
  if (spent->Action == digest::kDiscard) {
    // A failed discard is a 500; a failed release below is a 502, since the failure lies in
    // delivering the message.
    if (auto st = act(req.Ctx(), *spent); !st) {
      return resultPage(500, kPageRed, "L\xC3\xB6schen fehlgeschlagen", "Discard failed: " + st.error().Text());
    }
    return resultPage(200, kPageGrey, "Gel\xC3\xB6scht", "Discarded.",
                      "Die Nachricht wurde endg\xC3\xBCltig verworfen.");
  }
  if (spent->Action == digest::kRelease) {
    if (auto st = act(req.Ctx(), *spent); !st) {
      return resultPage(502, kPageRed, "Zustellung fehlgeschlagen", "Delivery failed: " + st.error().Text());
    }
    return resultPage(200, kPageGreen, "Zugestellt", "Delivered.",
                      "Die Nachricht wurde in Ihren Posteingang freigegeben.");
  }
  return resultPage(400, kPageRed, "Unbekannte Aktion", "Unknown action.");
}

Status DigestHandler::act(const Context& ctx, const digest::ConsumedToken& t) {
  // Audit may be null; the deps point into this handler's members for the call's duration.
  const quarantine::ActionDeps deps{.Messages = *quarantine_, .Audit = audit_.get(), .Sendmail = sendmail_};
  const bool release = t.Action == digest::kRelease;
  const quarantine::Action a{
      .ID = t.EntryID,
      .Actor = t.Email,
      .Owns = [&t](const quarantine::Message& m) { return sameEmail(m.Recipient, t.Email); },
      .AuditAction = release ? "mail_digest.release" : "mail_digest.discard",
      .DetailBeforeChange = true,
  };
  auto done = release ? quarantine::Release(ctx, deps, a) : quarantine::Discard(ctx, deps, a);
  // A kNotOwner refusal becomes kTokenRecipientMismatch; any other error passes through, and its
  // text appears on the result page.
  if (!done) return Fail(done.error().Is(quarantine::kNotOwner) ? Error(kTokenRecipientMismatch) : done.error());
  return Ok();
}

}  // namespace orvane::handlers
