// The Subject header's RFC 2047 form and the other text helpers of mail
// composition. Encoded words are decoded again by a small Q decoder here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/platform/mail/mail.hpp"

namespace {

using namespace orvane;
namespace mail = platform::mail;

constexpr std::string_view kStart = "=?utf-8?q?";
constexpr std::string_view kEnd = "?=";
constexpr size_t kMaxLine = 998;  // without CR LF
constexpr size_t kSubjectName = 9;  // "Subject: "

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not what the encoder writes
}

// The bytes of one word's encoded text; false for a character the encoder
// must not write.
bool decodeQ(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= text.size()) return false;
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c > 0x20 && c < 0x7F && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      return false;
    }
  }
  return true;
}

void checkSubject(std::string_view subject) {
  const std::string enc = mail::EncodeSubject(subject);

  bool printable = true;
  for (unsigned char c : subject) printable = printable && (c == '\t' || (c >= 0x20 && c <= 0x7E));
  if (printable && kSubjectName + subject.size() <= kMaxLine) {
    FUZZ_CHECK(enc == subject);
    return;
  }

  // Encoded words separated by one blank, or by CR LF blank where a line
  // would grow too long; no line longer than the limit.
  std::string decoded;
  size_t line = kSubjectName;
  for (size_t i = 0; i < enc.size();) {
    if (i > 0) {
      if (enc.compare(i, 3, "\r\n ") == 0) {
        i += 3;
        line = 1;
      } else {
        FUZZ_CHECK(enc[i] == ' ');
        ++i;
        ++line;
      }
    }
    FUZZ_CHECK(enc.compare(i, kStart.size(), kStart) == 0);
    const size_t end = enc.find(kEnd, i + kStart.size());
    FUZZ_CHECK(end != std::string::npos);
    const size_t wordLen = end + kEnd.size() - i;
    FUZZ_CHECK(wordLen <= 75);
    line += wordLen;
    FUZZ_CHECK(line <= kMaxLine);
    std::string bytes;
    FUZZ_CHECK(decodeQ(std::string_view(enc).substr(i + kStart.size(), end - i - kStart.size()), bytes));
    // No word splits a character.
    FUZZ_CHECK(!bytes.empty() && fuzz::IsUTF8(bytes));
    decoded += bytes;
    i = end + kEnd.size();
  }
  FUZZ_CHECK(decoded == mail::ValidUTF8(subject));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  checkSubject(in);

  const std::string valid = mail::ValidUTF8(in);
  FUZZ_CHECK(fuzz::IsUTF8(valid));
  FUZZ_CHECK(mail::ValidUTF8(valid) == valid);
  if (fuzz::IsUTF8(in)) FUZZ_CHECK(valid == in);

  for (const std::string& html : {mail::EscapeHTML(in), mail::EscapeHTMLPage(in)}) {
    FUZZ_CHECK(fuzz::IsUTF8(html));
    FUZZ_CHECK(html.find_first_of("<>\"'") == std::string::npos);
  }

  // Shorten with limit and keep taken from the input's length.
  const size_t limit = size / 2, keep = size / 3;
  const std::string shortened = mail::Shorten(in, limit, keep);
  if (size <= limit) {
    FUZZ_CHECK(shortened == in);
  } else {
    FUZZ_CHECK(shortened.ends_with("\xE2\x80\xA6"));
    const std::string_view kept = std::string_view(shortened).substr(0, shortened.size() - 3);
    FUZZ_CHECK(kept.size() <= keep && in.starts_with(kept));
    if (fuzz::IsUTF8(in)) FUZZ_CHECK(fuzz::IsUTF8(kept));
  }

  // A header value with a control character or invalid UTF-8 is refused.
  mail::HTMLMail m{.From = "a@example.org", .To = std::string(in), .Subject = std::string(in),
                   .Date = platform::Time::Unix(1'700'000'000), .Body = "<p>x</p>"};
  auto composed = mail::Compose(m);
  bool clean = fuzz::IsUTF8(in);
  for (unsigned char c : in) clean = clean && c >= 0x20 && c != 0x7F;
  FUZZ_CHECK(composed.has_value() == clean);
  if (composed) {
    // Only the header block's own line ends: the subject cannot add headers.
    const std::string_view head = std::string_view(*composed).substr(0, composed->find("\r\n\r\n"));
    size_t headers = 1;
    for (size_t p = 0; (p = head.find("\r\n", p)) != std::string_view::npos; p += 2)
      if (p + 2 < head.size() && head[p + 2] != ' ') ++headers;
    FUZZ_CHECK(headers == 7);
  }
  return 0;
}
