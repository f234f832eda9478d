// The confirmation mail of an alias request, sent to the alias address
// through the local sendmail like the digest, without "Auto-Submitted" and
// without an envelope sender when there is no configured one.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/mail/mail.hpp"
#include "internal/services/portalaliases/aliases.hpp"

namespace orvane::portalaliases {

namespace mail = platform::mail;

namespace {

constexpr std::string_view kSubject = "Bitte Alias-Zuordnung best\xC3\xA4tigen / Please confirm alias mapping";
constexpr std::string_view kNoReply = "noreply";

// {0} primary, {1} alias, {2} link, all escaped.
constexpr std::string_view kBody =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Orvane</title>\n"
    "</head>\n"
    "<body style=\"margin:0;padding:24px 12px;background:#F8FAFC;"
    "font-family:-apple-system,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;color:#0F172A;\">\n"
    "<div style=\"max-width:520px;margin:0 auto;background:#FFFFFF;border:1px solid #E2E8F0;"
    "border-radius:12px;padding:24px;\">\n"
    "<h1 style=\"margin:0 0 16px;font-size:20px;color:#0F172A;\">"
    "Best\xC3\xA4tigung erforderlich / Confirmation required</h1>\n"
    "<p style=\"margin:0 0 4px;font-size:14px;color:#0F172A;\"><strong>{0}</strong> "
    "m\xC3\xB6" "chte die Quarant\xC3\xA4ne-Eintr\xC3\xA4ge f\xC3\xBCr <strong>{1}</strong> "
    "in sein eigenes Portal-Postfach einbinden.</p>\n"
    "<p style=\"margin:0 0 16px;font-size:12px;color:#64748B;\"><strong>{0}</strong> "
    "would like to include the quarantine entries for <strong>{1}</strong> in their own portal mailbox.</p>\n"
    "<p style=\"margin:0 0 4px;font-size:14px;color:#0F172A;\">"
    "Best\xC3\xA4tigen Sie die Zuordnung nur, wenn Sie diese Weitergabe ausdr\xC3\xBC" "cklich w\xC3\xBCnschen.</p>\n"
    "<p style=\"margin:0 0 20px;font-size:12px;color:#64748B;\">"
    "Only confirm if you explicitly want this sharing to happen.</p>\n"
    "<p style=\"margin:0 0 20px;text-align:center;\"><a href=\"{2}\" style=\"display:inline-block;"
    "padding:10px 20px;background:#2563EB;color:#FFFFFF;text-decoration:none;border-radius:8px;"
    "font-size:14px;font-weight:600;\">Zuordnung best\xC3\xA4tigen / Confirm mapping</a></p>\n"
    "<p style=\"margin:0;font-size:11px;color:#94A3B8;\">"
    "Ignorieren Sie diese Mail, wenn Sie die Bitte nicht erwartet haben.<br>\n"
    "If you were not expecting this request, simply ignore this email.</p>\n"
    "</div>\n"
    "</body>\n"
    "</html>\n";

}  // namespace

// Every trailing slash is stripped so the path joins with exactly one "/": a base of "B//" and
// token "T" give "B/portal/aliases/confirm?token=T". A base of only slashes leaves "/portal/...".
// The token is appended unchanged, without URL encoding.
std::string ConfirmLink(std::string_view portalBase, std::string_view token) {
  while (!portalBase.empty() && portalBase.back() == '/') portalBase.remove_suffix(1);
  return std::string(portalBase) + "/portal/aliases/confirm?token=" + std::string(token);
}

// Each value is HTML-escaped before fmt substitutes it. The link matters most here because it
// lands inside an href attribute, and the primary is used twice through {0}. Any literal brace
// added to kBody would have to be doubled for fmt.
std::string confirmationBody(std::string_view primary, std::string_view alias, std::string_view link) {
  return fmt::format(kBody, mail::EscapeHTML(primary), mail::EscapeHTML(alias), mail::EscapeHTML(link));
}

Status Mailer::SendConfirmation(const Context& ctx, std::string_view primary, std::string_view alias,
                                std::string_view token) const {
  // Without a base there is no usable link, so the call fails before composing or sending
  // anything.
  if (PortalBase.empty()) return Fail(Error("portal base URL not configured"));
  const std::string link = ConfirmLink(PortalBase, token);
  // With no configured From, the bare "noreply" is used as the header sender.
  const std::string sender = From.empty() ? std::string(kNoReply) : From;

  auto message = mail::Compose(mail::HTMLMail{.From = sender,
                                              .To = std::string(alias),
                                              .Subject = std::string(kSubject),
                                              .Body = confirmationBody(primary, alias, link)});
  // A failure to compose is passed on unchanged and nothing is sent.
  if (!message) return Fail(message.error());

  // A bare "noreply" is no address to bounce to: no envelope sender then.
  std::vector<std::string> args{"-t", "-i"};
  // The comparison is against the final sender, so a configured From that is itself "noreply" also
  // gets no "-f".
  if (sender != kNoReply) {
    args.emplace_back("-f");
    args.push_back(sender);
  }
  // "-t" makes sendmail take the recipients from the To header, which is why Create accepts only
  // one plain address. "-i" keeps a lone "." line from ending the input early.
  return mail::Sendmail{.Bin = SendmailBin}.Send(ctx, args, std::move(*message));
}

}  // namespace orvane::portalaliases
