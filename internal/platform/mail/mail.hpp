#pragma once
// Generated HTML mails handed to the local sendmail: the header block, the
// RFC 2047 form of the subject, HTML escaping and the sendmail call. The
// digest and the portal alias confirmation both send through this.
//
//   mail::HTMLMail m{.From = from, .To = rcpt, .Subject = subject,
//                    .AutoSubmitted = true, .Body = html};
//   auto text = mail::Compose(m);                 // fails on a broken address
//   if (!text) return Fail(text.error());
//   mail::Sendmail sm{.Bin = ""};                 // "" = "sendmail" from PATH
//   if (auto st = sm.Send(ctx, mail::SendmailArgs(from), *text); !st) ...
//
// Text from outside (subjects, senders of held mail) may hold invalid UTF-8.
// Wherever such text is put into a mail it is first made valid by replacing
// every byte that does not belong to a well-formed sequence with U+FFFD, so
// the mail always matches its "charset=utf-8" label.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::platform::mail {

// A From or To value that would break the header block (a line break or
// another control character, or invalid UTF-8).
inline const ErrorKind kInvalidHeader{"invalid mail header"};

// The longest encoded text of one RFC 2047 word ("=?utf-8?q?" + 63 + "?="
// is 75 characters).
inline constexpr size_t kMaxEncodedText = 63;

// s with each byte outside a well-formed UTF-8 sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// The Subject header value. Printable ASCII (and tab) stays as it is;
// anything else becomes Q-encoded words "=?utf-8?q?...?=" of at most 63
// characters of encoded text each, never splitting a character, joined by
// one space. Invalid UTF-8 is replaced first. A value that would make the
// header line longer than RFC 5322's 998 octets is encoded as well, and its
// words are folded (CR LF space) where the line would grow past that.
std::string EncodeSubject(std::string_view subject);

// HTML text for mail bodies: & < > " ' become &amp; &lt; &gt; &#34; &#39;;
// invalid UTF-8 is replaced.
std::string EscapeHTML(std::string_view s);
// The same for result pages, with &quot; for the double quote.
std::string EscapeHTMLPage(std::string_view s);

// s unchanged when it has at most `limit` bytes; else its first `keep` bytes
// followed by "…". The cut moves back to the start of a character rather
// than split one, so the result may keep fewer than `keep` bytes.
std::string Shorten(std::string_view s, size_t limit, size_t keep);

struct HTMLMail {
  std::string From{};
  std::string To{};
  std::string Subject{};
  platform::Time Date{};       // the zero time: now
  bool AutoSubmitted = false;  // adds "Auto-Submitted: auto-generated"
  std::string Body{};          // the whole HTML document
};

// The message as sendmail reads it: "From", "To", "Subject", "Date" (UTC,
// RFC 1123 with +0000), "MIME-Version: 1.0", "Content-Type: text/html;
// charset=utf-8", "X-Mailer: Tarvik Orvane", optionally "Auto-Submitted:
// auto-generated"; each line ending in CR LF, then an empty line and the
// body. Fails with kInvalidHeader when From or To holds a control character
// or invalid UTF-8 (with sendmail -t, a line break there would add
// recipients).
Result<std::string> Compose(const HTMLMail& m);

// "-t", "-i", "-f", sender: recipients from the headers, a lone dot does not
// end the input, and the envelope sender.
std::vector<std::string> SendmailArgs(std::string_view sender);

struct Sendmail {
  std::string Bin{};  // empty: "sendmail" looked up on PATH

  // Runs the program with args and the message on standard input, bound to
  // ctx (killed when it ends). Fails with "sendmail: <process error>
  // (<standard error, trimmed>)", e.g. "sendmail: exit status 75 (queue
  // file write error)".
  Status Send(const Context& ctx, const std::vector<std::string>& args, std::string message) const;
};

}  // namespace orvane::platform::mail
