// The digest mail's HTML document. Every inserted text goes through
// mail::EscapeHTML, which also replaces invalid UTF-8.
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/mail/mail.hpp"
#include "internal/services/digest/digest.hpp"

namespace orvane::digest {

namespace mail = platform::mail;

namespace {

// Length limits and kept lengths passed to mail::Shorten, one pair for the subject line and one
// for the sender line of each row.
constexpr size_t kSubjectLimit = 70, kSubjectKeep = 67;
constexpr size_t kSenderLimit = 50, kSenderKeep = 47;

// Picks the score's colour by threshold: 15 and above is red, 8 up to below 15 is amber, anything
// lower is grey. For example, 9.5 is amber. A NaN score fails both comparisons and is grey.
std::string scoreColour(double score) {
  if (score >= 15) return "#EF4444";
  if (score >= 8) return "#F59E0B";
  return "#64748B";
}

// "05.06. 14:03" in the server's local zone.
std::string receivedText(const platform::Time& t) {
  // tm_mon counts from 0, so June is stored as 5 and printed as "06". localtime_r applies the
  // process's local zone, not UTC.
  std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}.{:02}. {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min);
}

// The key "<id>-<action>" (for example "42-release") must match the keys sendOne builds. When no
// token is stored under it, ActionLink gets an empty token.
std::string linkFor(const std::map<std::string, std::string>& links, std::string_view portalBase, int64_t id,
                    std::string_view action) {
  auto it = links.find(std::to_string(id) + "-" + std::string(action));
  return ActionLink(portalBase, action, id, it == links.end() ? "" : it->second);
}

// Opens the document up to the heading. RenderBody appends the summary, the table and the footer,
// then closes the div, body and html that this part opens.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"de\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Quarant\xC3\xA4ne-Bericht</title>\n"
    "</head>\n"
    "<body style=\"margin:0;padding:24px 12px;background:#F8FAFC;"
    "font-family:-apple-system,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;color:#0F172A;\">\n"
    "<div style=\"max-width:640px;margin:0 auto;background:#FFFFFF;border:1px solid #E2E8F0;"
    "border-radius:12px;padding:24px;\">\n"
    "<h1 style=\"margin:0 0 4px;font-size:20px;color:#0F172A;\">Quarant\xC3\xA4ne-Bericht</h1>\n";

// Style fragments that are repeated inline in every header cell, body cell and action button.
constexpr std::string_view kHeadCell =
    "padding:6px 4px;font-size:11px;font-weight:600;text-transform:uppercase;letter-spacing:0.04em;"
    "color:#94A3B8;border-bottom:1px solid #E2E8F0;";
constexpr std::string_view kCell = "padding:10px 4px;border-bottom:1px solid #F1F5F9;vertical-align:top;";
constexpr std::string_view kButton =
    "display:inline-block;padding:6px 10px;border-radius:6px;color:#FFFFFF;text-decoration:none;"
    "font-size:12px;font-weight:600;";

}  // namespace

std::string RenderBody(std::string_view recipient, const std::vector<Entry>& entries,
                       const std::map<std::string, std::string>& links, std::string_view portalBase) {
  std::string base(portalBase);
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::string out(kHead);
  // The count is entries.size(), so it matches the table rows exactly. The recipient is escaped
  // before it is inserted.
  out += fmt::format(
      "<p style=\"margin:0 0 20px;font-size:14px;color:#64748B;\">{} zur\xC3\xBC" "ckgehaltene Mail(s) f\xC3\xBCr "
      "<strong style=\"color:#0F172A;\">{}</strong></p>\n",
      entries.size(), mail::EscapeHTML(recipient));
  out += "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" "
         "style=\"width:100%;border-collapse:collapse;font-size:14px;\">\n<thead>\n<tr>\n";
  out += fmt::format("<th style=\"text-align:left;{}\">Betreff / Absender</th>\n", kHeadCell);
  out += fmt::format("<th style=\"text-align:center;{}\">Score</th>\n", kHeadCell);
  out += fmt::format("<th style=\"text-align:left;{}\">Empfangen</th>\n", kHeadCell);
  out += fmt::format("<th style=\"text-align:right;{}\">Aktion</th>\n", kHeadCell);
  out += "</tr>\n</thead>\n<tbody>\n";

  // One row per entry, in the order given. Any cap on the number of rows comes from the caller's
  // query, not from here.
  for (const auto& e : entries) {
    // An empty subject gets the placeholder text instead of being shortened.
    std::string subject = e.Subject.empty() ? std::string("(kein Betreff)")
                                            : mail::Shorten(e.Subject, kSubjectLimit, kSubjectKeep);
    std::string sender = mail::Shorten(e.Sender, kSenderLimit, kSenderKeep);
    out += "<tr>\n";
    out += fmt::format(
        "<td style=\"text-align:left;{}\"><div style=\"color:#0F172A;\">{}</div>"
        "<div style=\"margin-top:2px;font-size:12px;color:#94A3B8;\">{}</div></td>\n",
        kCell, mail::EscapeHTML(subject), mail::EscapeHTML(sender));
    // The score is printed with one decimal: 12 becomes "12.0", shown in amber.
    out += fmt::format("<td style=\"text-align:center;{}\"><strong style=\"color:{};\">{:.1f}</strong></td>\n",
                       kCell, scoreColour(e.Score), e.Score);
    out += fmt::format("<td style=\"text-align:left;white-space:nowrap;color:#64748B;{}\">{}</td>\n", kCell,
                       receivedText(e.ReceivedAt));
    // The links are HTML-escaped because ActionLink joins its query parameters with "&", which
    // must be written as "&amp;" inside the href attribute.
    out += fmt::format(
        "<td style=\"text-align:right;white-space:nowrap;{}\">"
        "<a href=\"{}\" style=\"background:#10B981;{}\">Zustellen</a>&nbsp;"
        "<a href=\"{}\" style=\"background:#EF4444;{}\">Verwerfen</a></td>\n",
        kCell, mail::EscapeHTML(linkFor(links, base, e.ID, kRelease)), kButton,
        mail::EscapeHTML(linkFor(links, base, e.ID, kDiscard)), kButton);
    out += "</tr>\n";
  }

  out += "</tbody>\n</table>\n";
  // The portal link always ends in "/". An empty base yields just "/".
  out += fmt::format(
      "<p style=\"margin:20px 0 0;font-size:13px;color:#64748B;\">Volle \xC3\x9C" "bersicht im "
      "<a href=\"{}\" style=\"color:#2563EB;\">Portal</a>.</p>\n",
      mail::EscapeHTML(base + "/"));
  // ConsumeToken enforces the 24-hour limit and single use that this note promises.
  out += "<p style=\"margin:6px 0 0;font-size:12px;color:#94A3B8;\">"
         "Links in dieser Mail sind 24 h g\xC3\xBCltig und nur einmal nutzbar.</p>\n";
  out += "</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace orvane::digest
