/*
 * Checks the mail helpers: Q-encoding and folding of Subject values, HTML escaping and UTF-8
 * repair, shortening with an ellipsis, building the header block, and handing a message to a
 * sendmail program. wordsOf and decodeWord take an encoded Subject apart, so word length,
 * character boundaries and round-tripping are checked without relying on EncodeSubject's own code.
 * ParsedMail runs an outside MIME and HTML parser over what Compose produces. The Sendmail tests
 * register programs in the fixture's bin, which records argv and stdin and can make a program fail
 * or hang.
 */
#include "internal/platform/mail/mail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/text.hpp"
#include "tests/platform/mail/mailcheck.hpp"
#include "tests/support/standins.hpp"

namespace orvane::platform::mail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The encoded words of a Subject value (split at blanks and folds).
std::vector<std::string> wordsOf(const std::string& v) {
  // Space, CR and LF all end a word, so a fold "\r\n " and a plain blank split alike, and runs of
  // them give no empty words; for example "=?a?= \r\n =?b?=" gives two words.
  std::vector<std::string> words;
  std::string cur;
  for (char c : v) {
    if (c == ' ' || c == '\r' || c == '\n') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

// The bytes one Q-encoded word stands for.
std::string decodeWord(const std::string& w) {
  // The prefix checked here is 10 characters and the closing "?=" is 2, which is why the payload
  // is substr(10, size - 12).
  EXPECT_THAT(w, StartsWith("=?utf-8?q?"));
  EXPECT_EQ(w.substr(w.size() - 2), "?=");
  std::string text = w.substr(10, w.size() - 12), out;
  // Undoes Q encoding: '_' is a space, "=XY" is the byte with hex value XY (i += 2 skips the two
  // digits), and any other character stands for itself; "a=41_b" gives "aA b".
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') out.push_back(' ');
    else if (text[i] == '=') {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else out.push_back(text[i]);
  }
  return out;
}

// Steps through s with DecodeUTF8, which gives the length of the sequence at i or 0 when it is
// invalid; one 0 makes the whole string invalid, and an empty string counts as valid.
bool validUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Printable subjects, tabs included, pass unchanged; a non-ASCII byte, CR or LF turns the whole
// value into encoded words, where blanks are written as '_'.
TEST(EncodeSubjectTest, Table) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"Weekly report", "Weekly report"},
      {"tab\tkept", "tab\tkept"},
      {"Quarant\xC3\xA4ne-Bericht", "=?utf-8?q?Quarant=C3=A4ne-Bericht?="},
      // The two-word case the alias confirmation mail relies on.
      {"Bitte Alias-Zuordnung best\xC3\xA4tigen / Please confirm alias mapping",
       "=?utf-8?q?Bitte_Alias-Zuordnung_best=C3=A4tigen_/_Please_confirm_alias_ma?= =?utf-8?q?pping?="},
      // "=", "?" and "_" are always encoded; other printable ASCII is not.
      {"\xC3\xA4=?_(x)", "=?utf-8?q?=C3=A4=3D=3F=5F(x)?="},
      // A line break never reaches the header block as such.
      {"hi\r\nBcc: x@y", "=?utf-8?q?hi=0D=0ABcc:_x@y?="},
      // Invalid UTF-8 becomes U+FFFD.
      {"a\xFF" "b", "=?utf-8?q?a=EF=BF=BDb?="},
      {"\xC3", "=?utf-8?q?=EF=BF=BD?="},
  };
  // The input is streamed on failure so the failing row is named.
  for (const auto& c : cases) EXPECT_EQ(EncodeSubject(c.in), c.want) << c.in;
}

TEST(EncodeSubjectTest, WordsStayShortAndNeverSplitACharacter) {
  // Characters of 1 to 4 bytes at every offset relative to the word limit.
  const std::string pieces[] = {"a", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " "};
  // Each shift puts 0 to 11 'x' bytes in front, and pieces are picked by (i * 7 + shift) % 5, so
  // characters of every length land at different offsets from where a word must end.
  for (size_t shift = 0; shift < 12; ++shift) {
    std::string in(shift, 'x');
    for (int i = 0; i < 40; ++i) in += pieces[(i * 7 + shift) % 5];
    std::string v = EncodeSubject(in), joined;
    auto words = wordsOf(v);
    // The input encodes to far more than one word, so at least one split must happen.
    ASSERT_GT(words.size(), 1u);
    for (const auto& w : words) {
      // 75 is the limit for one encoded word, prefix and suffix included.
      EXPECT_LE(w.size(), 75u) << w;
      std::string bytes = decodeWord(w);
      EXPECT_TRUE(validUTF8(bytes)) << "a character was split in " << w;
      joined += bytes;
    }
    // The decoded words joined must equal the input byte for byte, so nothing is lost or added at
    // a split and blanks come back from '_'.
    EXPECT_EQ(joined, in);
    // Only the last word may be short by more than one character's encoding.
    for (size_t i = 0; i + 1 < words.size(); ++i) EXPECT_GT(words[i].size(), 75u - 12u);
  }
}

// 400 two-byte characters become 800 "=XY" groups, 2400 characters, far past 998, so the value has
// to be folded.
TEST(EncodeSubjectTest, LongSubjectsAreFoldedBelowTheLineLimit) {
  std::string in;
  for (int i = 0; i < 400; ++i) in += "\xC3\xA4";
  std::string line = "Subject: " + EncodeSubject(in);
  ASSERT_THAT(line, HasSubstr("\r\n "));
  size_t start = 0;
  // Measures each line between CRLFs, the "Subject: " prefix included on the first, against the
  // 998-character line limit; start ends just past the last CRLF, so the tail is checked after the
  // loop.
  for (size_t pos; (pos = line.find("\r\n", start)) != std::string::npos; start = pos + 2) {
    EXPECT_LE(pos - start, 998u);
  }
  EXPECT_LE(line.size() - start, 998u);

  // Plain ASCII that would not fit on one line is encoded (and folded) too.
  std::string plain = EncodeSubject(std::string(1200, 'a'));
  EXPECT_THAT(plain, StartsWith("=?utf-8?q?"));
  EXPECT_THAT(plain, HasSubstr("\r\n "));
}

// EscapeHTML and EscapeHTMLPage differ only in the double quote, numeric "&#34;" against named
// "&quot;"; both replace each byte of an invalid sequence with U+FFFD, two bytes giving two
// replacements.
TEST(EscapeTest, Table) {
  struct Case { std::string in, body, page; };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"bad\xC0\xAF!", "bad\xEF\xBF\xBD\xEF\xBF\xBD!", "bad\xEF\xBF\xBD\xEF\xBF\xBD!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeHTML(c.in), c.body) << c.in;
    EXPECT_EQ(EscapeHTMLPage(c.in), c.page) << c.in;
  }
  // The valid three-byte character stays, while each of the three bytes of the rejected sequence
  // after it becomes its own U+FFFD.
  EXPECT_EQ(ValidUTF8("ok \xE2\x82\xAC \xED\xA0\x80"), "ok \xE2\x82\xAC \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Shorten(in, 70, 67) keeps inputs of at most 70 bytes; longer ones keep at most 67 bytes, never
// cut inside a UTF-8 character, and add the 3-byte ellipsis. A two-byte character after 66 bytes
// would end at byte 68, so it is dropped; after 65 bytes it ends at 67 and stays.
TEST(ShortenTest, Table) {
  const std::string ell = "\xE2\x80\xA6";
  struct Case { std::string in, want; };
  const Case cases[] = {
      {std::string(70, 'a'), std::string(70, 'a')},
      {std::string(71, 'a'), std::string(67, 'a') + ell},
      // A two-byte character across the cut is left out whole.
      {std::string(66, 'a') + "\xC3\xA4" + std::string(10, 'b'), std::string(66, 'a') + ell},
      // One that ends exactly at the cut stays.
      {std::string(65, 'a') + "\xC3\xA4" + std::string(10, 'b'), std::string(65, 'a') + "\xC3\xA4" + ell},
      {std::string(64, 'a') + "\xF0\x9F\x98\x80" + std::string(10, 'b'), std::string(64, 'a') + ell},
  };
  for (const auto& c : cases) EXPECT_EQ(Shorten(c.in, 70, 67), c.want) << c.in;
}

// The header order is fixed, every line ends in CRLF, one empty line separates the body, the body
// is passed on unchanged, and Date is written in UTC as +0000.
TEST(ComposeTest, HeaderBlockInOrder) {
  HTMLMail m{.From = "noreply@mx.example.org", .To = "anna@example.org", .Subject = "Hallo",
             .Date = platform::Time::Unix(1781497476), .AutoSubmitted = true, .Body = "<p>x</p>\n"};
  auto text = Compose(m);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "From: noreply@mx.example.org\r\n"
            "To: anna@example.org\r\n"
            "Subject: Hallo\r\n"
            "Date: Mon, 15 Jun 2026 04:24:36 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "X-Mailer: Tarvik Orvane\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "\r\n"
            "<p>x</p>\n");
  // Auto-Submitted is written only while the flag is set.
  m.AutoSubmitted = false;
  EXPECT_THAT(*Compose(m), Not(HasSubstr("Auto-Submitted")));
}

// Each address holds a CR, an LF, a control byte or an invalid UTF-8 byte; Compose refuses the
// whole mail with kInvalidHeader and names the field, for To and From alike.
TEST(ComposeTest, RefusesAddressesThatBreakTheHeaderBlock) {
  const std::string bad[] = {"a@b.c\r\nBcc: victim@x.y", "a@b.c\n", "a\x01@b.c", "a\xFF@b.c"};
  for (const auto& addr : bad) {
    auto to = Compose(HTMLMail{.From = "f@x.y", .To = addr});
    ASSERT_FALSE(to) << addr;
    EXPECT_TRUE(to.error().Is(kInvalidHeader));
    EXPECT_THAT(to.error().Text(), StartsWith("invalid mail header: To "));
    auto from = Compose(HTMLMail{.From = addr, .To = "t@x.y"});
    ASSERT_FALSE(from) << addr;
    EXPECT_THAT(from.error().Text(), StartsWith("invalid mail header: From "));
  }
}

// Each subject goes through Compose and then mailcheck.py; subject and HTML text must come back as
// ValidUTF8(s), so invalid bytes are expected as U+FFFD, and the parser must report no defect.
TEST(ComposeTest, RealParserReadsTheMail) {
  const std::string subjects[] = {
      "Quarant\xC3\xA4ne-Bericht",
      "Plain ASCII subject",
      "Bitte Alias-Zuordnung best\xC3\xA4tigen / Please confirm alias mapping",
      std::string(30, 'x') + "\xF0\x9F\x98\x80 \xE2\x82\xAC " + std::string(80, 'y') + " \xC3\xB6 =?_",
      "broken \xFF\xFE bytes",
  };
  for (const auto& s : subjects) {
    auto text = Compose(HTMLMail{.From = "noreply@example.org", .To = "Anna@Example.org", .Subject = s,
                                 .AutoSubmitted = true,
                                 .Body = "<!DOCTYPE html><html lang=\"de\"><body><p>" + EscapeHTML(s) +
                                         "</p></body></html>"});
    ASSERT_TRUE(text);
    testing::ParsedMail p(*text);
    EXPECT_FALSE(p.Has("defect")) << p.Get("defect");
    EXPECT_EQ(p.Get("subject"), ValidUTF8(s));
    EXPECT_EQ(p.Get("from"), "noreply@example.org");
    EXPECT_EQ(p.Get("to"), "Anna@Example.org");
    EXPECT_EQ(p.Get("content_type"), "text/html");
    EXPECT_EQ(p.Get("charset"), "utf-8");
    EXPECT_EQ(p.Get("auto_submitted"), "auto-generated");
    EXPECT_THAT(p.Get("date"), ::testing::EndsWith("+00:00"));
    EXPECT_EQ(p.Get("body_utf8"), "1");
    EXPECT_FALSE(p.Has("html_error")) << p.Get("html_error");
    EXPECT_EQ(p.Get("text"), ValidUTF8(s));
  }
}

// gtest builds a new fixture, and so a new bin, for each test.
class SendmailTest : public ::testing::Test {
 protected:
  testing::StandIns bin;
};

TEST_F(SendmailTest, RunsSendmailFromPathWithMessageOnStdin) {
  bin.Add("sendmail");
  // SendmailArgs gives "-t -i -f sender" as checked below, and the message goes to the program on
  // stdin as is.
  auto st = Sendmail{}.Send(Context::Background(), SendmailArgs("noreply@example.org"), "From: x\r\n\r\nbody");
  ASSERT_TRUE(st) << st.error().Text();
  auto calls = bin.CallsTo("sendmail");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].Argv(), ElementsAre("sendmail", "-t", "-i", "-f", "noreply@example.org"));
  EXPECT_EQ(calls[0].Stdin, "From: x\r\n\r\nbody");
}

TEST_F(SendmailTest, ErrorsCarryStatusAndStderr) {
  // The expected text drops the blanks and newline around stderr and puts it in parentheses after
  // the exit status.
  bin.Add("sendmail", {.ExitCode = 75, .Stderr = "  sendmail: queue file write error\n"});
  auto st = Sendmail{}.Send(Context::Background(), {"-t", "-i"}, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sendmail: exit status 75 (sendmail: queue file write error)");

  // An explicit program path instead of the PATH lookup.
  bin.Add("mailer", {.ExitCode = 1});
  st = Sendmail{.Bin = bin.PathOf("mailer")}.Send(Context::Background(), {"-t"}, "x");
  ASSERT_FALSE(st);
  // An empty stderr still gives the empty parentheses.
  EXPECT_EQ(st.error().Text(), "sendmail: exit status 1 ()");
  EXPECT_EQ(bin.CallsTo("mailer").size(), 1u);

  // A bare name is looked up, and a failure to start the program is reported under the same
  // "sendmail: " prefix.
  st = Sendmail{.Bin = "orvane-no-such-sendmail"}.Send(Context::Background(), {}, "x");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("sendmail: exec: \"orvane-no-such-sendmail\": executable file not found"));
}

TEST_F(SendmailTest, KilledWhenTheContextEnds) {
  bin.Add("sendmail", {.Script = "sleep 30"});
  // The script sleeps 30 s but the context ends after 300 ms, so Send must stop waiting and report
  // kDeadlineExceeded.
  auto ctx = Context::WithTimeout(Context::Background(), 300ms);
  auto st = Sendmail{}.Send(ctx, {"-t"}, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded)) << st.error().Text();
  EXPECT_THAT(st.error().Text(), StartsWith("sendmail: "));
}

}  // namespace
}  // namespace orvane::platform::mail
