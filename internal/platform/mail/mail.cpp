/*
 * Builds the text of generated HTML mails and hands it to a local sendmail process. The eachChar
 * walk splits a string into well-formed UTF-8 sequences and single invalid bytes, and ValidUTF8,
 * the HTML escapers and the header check all build on it. EncodeSubject turns a subject into RFC
 * 2047 Q-encoded words folded under the 998-octet line limit. Compose checks the From and To
 * values before assembling the header block around them, and Sendmail::Send runs the program with
 * the finished message on standard input.
 */
#include "internal/platform/mail/mail.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "internal/platform/exec/exec.hpp"
#include "internal/platform/text.hpp"

namespace orvane::platform::mail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026
constexpr size_t kMaxLine = 998;                           // RFC 5322, without CR LF
constexpr std::string_view kSubjectName = "Subject: ";
constexpr std::string_view kWordStart = "=?utf-8?q?";
constexpr std::string_view kWordEnd = "?=";

// Tab counts as printable, so a subject holding only tabs and printable ASCII stays as it is.
bool printableASCII(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

// Calls emit once per well-formed sequence with its bytes, or once per byte that starts none with
// an empty view and true, so "a\xffb" gives three calls.
template <typename Emit>
void eachChar(std::string_view s, Emit emit) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      emit(std::string_view(), true);
      ++i;
    } else {
      emit(s.substr(i, n), false);
      i += n;
    }
  }
}

// The Q-encoded text of one character.
void appendQ(std::string& out, std::string_view ch) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : ch) {
    auto u = static_cast<unsigned char>(c);
    // Space becomes '_', and '=', '?' and '_' are escaped because they carry meaning inside an
    // encoded word, so "a b?" becomes "a_b=3F".
    if (u == ' ') {
      out.push_back('_');
    } else if (u > 0x20 && u < 0x7F && u != '=' && u != '?' && u != '_') {
      out.push_back(c);
    } else {
      // Each remaining byte becomes three characters, including every byte of a multi-byte
      // character, so a four-byte character needs twelve.
      out.push_back('=');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    }
  }
}

std::string escape(std::string_view s, std::string_view quot) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  eachChar(s, [&](std::string_view ch, bool invalid) {
    if (invalid) {
      out += kReplacement;
      return;
    }
    // A multi-byte character's first byte is at least 0x80, so it never matches these cases and is
    // copied whole.
    switch (ch[0]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quot; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  });
  return out;
}

Status checkHeaderValue(std::string_view name, std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    // Tab is rejected here too, as is any CR or LF that could start a new header line.
    if (u < 0x20 || u == 0x7F) {
      return Fail(Error(kInvalidHeader, std::string(kInvalidHeader.text) + ": " + std::string(name) +
                                            " contains a control character"));
    }
  }
  // ValidUTF8 returns something different from its input only when it had to replace a byte.
  if (ValidUTF8(v) != v) {
    return Fail(Error(kInvalidHeader,
                      std::string(kInvalidHeader.text) + ": " + std::string(name) + " is not valid UTF-8"));
  }
  return Ok();
}

}  // namespace

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  eachChar(s, [&](std::string_view ch, bool invalid) { out += invalid ? kReplacement : ch; });
  return out;
}

std::string EncodeSubject(std::string_view subject) {
  // An empty subject counts as plain and comes back empty.
  bool plain = kSubjectName.size() + subject.size() <= kMaxLine;
  for (char c : subject) plain = plain && printableASCII(static_cast<unsigned char>(c));
  if (plain) return std::string(subject);

  // Encoded texts of the words, each at most kMaxEncodedText long; a
  // character's encoding (at most 12 characters) always goes whole.
  std::vector<std::string> words(1);
  std::string ch;
  // Bytes gather in ch until it decodes as one whole character, so enc always holds the encoding
  // of one complete character.
  for (const std::string& valid = ValidUTF8(subject); char c : valid) {
    ch.push_back(c);
    uint32_t cp = 0;
    if (DecodeUTF8(ch, 0, cp) != ch.size()) continue;  // sequence not complete yet
    std::string enc;
    appendQ(enc, ch);
    ch.clear();
    // A character that would push the current word past 63 encoded characters starts a new word,
    // so no character is split across words.
    if (words.back().size() + enc.size() > kMaxEncodedText) words.emplace_back();
    words.back() += enc;
  }

  std::string out;
  // line counts the characters of the current header line, starting after "Subject: ".
  size_t line = kSubjectName.size();
  for (size_t i = 0; i < words.size(); ++i) {
    size_t len = kWordStart.size() + words[i].size() + kWordEnd.size();
    if (i > 0) {
      // Folding puts CR LF and a space before the word, and the new line then counts only that
      // space; the first word, at most 75 characters, leaves line at no more than 84.
      if (line + 1 + len > kMaxLine) {
        out += "\r\n ";
        line = 1;
      } else {
        out += ' ';
        ++line;
      }
    }
    out += kWordStart;
    out += words[i];
    out += kWordEnd;
    line += len;
  }
  return out;
}

std::string EscapeHTML(std::string_view s) { return escape(s, "&#34;"); }
std::string EscapeHTMLPage(std::string_view s) { return escape(s, "&quot;"); }

std::string Shorten(std::string_view s, size_t limit, size_t keep) {
  if (s.size() <= limit) return std::string(s);
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  size_t cut = std::min(keep, s.size());
  // Back to the first byte of the character at the cut, so none is split
  // (a run of stray continuation bytes is cut where it is).
  size_t c = cut;
  // Steps back over at most three continuation bytes, the most a well-formed character has after
  // its first byte.
  for (int back = 0; back < 3 && c > 0 && c < s.size() && continuation(c); ++back) --c;
  // If no first byte was reached, the cut stays at keep. For example, with s starting "aé" and
  // keep 2, s[2] is é's second byte, c moves to 1, and the result is "a…".
  if (c < s.size() && !continuation(c)) cut = c;
  std::string out(s.substr(0, cut));
  out += kEllipsis;
  return out;
}

Result<std::string> Compose(const HTMLMail& m) {
  // Both addresses are checked before anything is built, so a bad value returns no partial
  // message.
  if (auto st = checkHeaderValue("From", m.From); !st) return Fail(st.error());
  if (auto st = checkHeaderValue("To", m.To); !st) return Fail(st.error());
  const platform::Time date = m.Date.IsZero() ? platform::Time::Now() : m.Date;

  std::string out;
  out.reserve(512 + m.Body.size());
  out += "From: " + m.From + "\r\n";
  out += "To: " + m.To + "\r\n";
  // Only the subject is encoded; From and To go in as given once checked.
  out += std::string(kSubjectName) + EncodeSubject(m.Subject) + "\r\n";
  out += "Date: " + FormatRFC1123Z(date) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "X-Mailer: Tarvik Orvane\r\n";
  if (m.AutoSubmitted) out += "Auto-Submitted: auto-generated\r\n";
  out += "\r\n";
  // The body is appended unchanged, so any escaping must already be done by the caller.
  out += m.Body;
  return out;
}

std::vector<std::string> SendmailArgs(std::string_view sender) {
  return {"-t", "-i", "-f", std::string(sender)};
}

Status Sendmail::Send(const Context& ctx, const std::vector<std::string>& args, std::string message) const {
  // The message is moved into the command's standard input rather than copied.
  exec::Command cmd{.Path = Bin.empty() ? std::string("sendmail") : Bin, .Args = args,
                    .Stdin = std::move(message)};
  auto r = exec::Run(ctx, cmd);
  // The returned error carries the process's standard error and the "sendmail" prefix.
  if (!r) return Fail(r.error().WithStderr().Wrap("sendmail"));
  return Ok();
}

}  // namespace orvane::platform::mail
