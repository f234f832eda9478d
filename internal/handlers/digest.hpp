#pragma once
// The digest's two endpoints: an administrator's immediate run, and the
// public one-click links of the digest mail, which answer small HTML pages.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/digest/digest.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// A link's token belongs to another mailbox than the message.
inline const ErrorKind kTokenRecipientMismatch{"token does not match recipient"};

// Result-page colours.
inline constexpr std::string_view kPageRed = "#EF4444";
inline constexpr std::string_view kPageGreen = "#10B981";
inline constexpr std::string_view kPageGrey = "#64748B";
inline constexpr std::string_view kPageDark = "#0F172A";

// The HTML result page of the public links: one white card on a light grey
// page, a heading in `colour`, a grey sub-line and, when paragraphHTML is
// not empty, a paragraph, then formHTML. Heading and sub-line are escaped
// here (&quot; style); paragraphHTML and formHTML are inserted as they are,
// so their caller escapes what it puts in.
std::string renderResultPage(std::string_view colour, std::string_view heading, std::string_view subline,
                             std::string_view paragraphHTML = {}, std::string_view formHTML = {});

// The page with its status and "Content-Type: text/html; charset=utf-8".
http::Response resultPage(int status, std::string_view colour, std::string_view heading, std::string_view subline,
                          std::string_view paragraphHTML = {}, std::string_view formHTML = {});

// A form with one button that POSTs to `action` (escaped here); it needs no
// script. Mail scanners open links with GET, so a one-click link answers
// with this and acts only on the POST.
std::string postButton(std::string_view action, std::string_view colour, std::string_view label);

// The request's own path and query as sent, for a form that posts back to
// the same address.
std::string sameTarget(const http::Request& req);

// Whether two addresses are equal after lower-casing A-Z (nothing else is
// folded or trimmed).
bool sameEmail(std::string_view a, std::string_view b);

class DigestHandler {
 public:
  // audit may be null: nothing is logged then. sendmail is the program that
  // re-submits released messages.
  DigestHandler(digest::Runner runner, digest::Tokens tokens, std::shared_ptr<quarantine::Repo> quarantine,
                std::shared_ptr<audit::Repo> audit, std::string sendmail = std::string(quarantine::kSendmailBinary))
      : runner_(std::move(runner)),
        tokens_(std::move(tokens)),
        quarantine_(std::move(quarantine)),
        audit_(std::move(audit)),
        sendmail_(std::move(sendmail)) {}

  // POST /mail/digest/run on api (the "/api/v1" group).
  void Register(http::Group& api);
  // GET and POST /portal/digest/action on root (the engine's root group).
  void RegisterPublic(http::Group root);

  // Runs the digest now (300-second deadline) and waits: 200 with the
  // RunStats; 500 {"error": ..., "stats": ...} when the run fails.
  http::Response Run(http::Request& req);
  // GET, query "token" and "action": checks the token without spending it
  // and answers a page whose button POSTs the same query ("view" spends it
  // and redirects to the web front end at once); always an HTML answer.
  http::Response PublicAction(http::Request& req);
  // POST, the same query: spends the token, then releases, discards or
  // redirects; always an HTML answer.
  http::Response PerformAction(http::Request& req);

 private:
  // Releases or discards the token's message (the token's email is the
  // actor and must be its recipient); an error's text is shown on the page.
  Status act(const Context& ctx, const digest::ConsumedToken& t);

  digest::Runner runner_;
  digest::Tokens tokens_;
  std::shared_ptr<quarantine::Repo> quarantine_;
  std::shared_ptr<audit::Repo> audit_;
  std::string sendmail_;
};

}  // namespace orvane::handlers
