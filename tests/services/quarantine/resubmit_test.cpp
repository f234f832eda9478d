// Re-submission through a recording sendmail stand-in, and the placeholder
// message.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/timefmt/time.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::quarantine {
namespace {

using namespace std::chrono_literals;

// Each test gets a set of recording programs that log their arguments and stdin, a temporary
// folder for message files and a 30-second deadline.
class ResubmitTest : public ::testing::Test {
 protected:
  Context ctx = Context::WithTimeout(Context::Background(), 30s);
  testing::StandIns bin;
  testing::TempDir dir{"orvane-resubmit"};
};

TEST_F(ResubmitTest, PassesTheRecipientAfterTheOptionsAndTheExactBytesOnStdin) {
  bin.Add("sendmail");
  // Dots, NUL and a bare CR: -i keeps the "." line as text, and the bytes
  // arrive untouched.
  const std::string body = std::string("Subject: x\r\n\r\n.\r\nstill text\0\r\x80\n", 32);
  const std::string path = dir / "m.eml";
  testing::WriteFile(path, body);
  struct Case {
    std::string stored, passed;
  };
  // One pair of angle brackets is stripped, a plain address is kept, only the outer pair of a
  // doubled one goes, and a dash-leading address is passed as it is.
  for (const auto& c : std::vector<Case>{{"<User@Example.org>", "User@Example.org"},
                                         {"plain@example.org", "plain@example.org"},
                                         {"<<two>>", "<two>"},
                                         {"-oQ/tmp@evil", "-oQ/tmp@evil"}}) {
    SCOPED_TRACE(c.stored);
    // The recorded calls are cleared so each case sees only its own call.
    bin.Clear();
    ASSERT_TRUE(ResubmitViaSendmail(ctx, path, c.stored));
    auto calls = bin.CallsTo("sendmail");
    ASSERT_EQ(calls.size(), 1u);
    // The address always comes after "--", which ends the options, so one starting with a dash is
    // never read as an option.
    EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"-i", "--", c.passed}));
    EXPECT_EQ(calls[0].Stdin, body);
  }
}

TEST_F(ResubmitTest, Failures) {
  const std::string path = dir / "m.eml";
  testing::WriteFile(path, "x");
  // The program fails with exit code 75 and writes a message padded with blanks and newlines to
  // stderr.
  bin.Add("sendmail", {.ExitCode = 75, .Stderr = "\n  sendmail: queue unavailable  \n"});
  auto st = ResubmitViaSendmail(ctx, path, "<r@example.org>");
  ASSERT_FALSE(st);
  // The error names the program, the recipient without brackets and the exit status, followed by
  // stderr trimmed of the surrounding blanks and newlines.
  EXPECT_EQ(st.error().Text(), "sendmail r@example.org: exit status 75 (sendmail: queue unavailable)");

  // A file that is not here (another node's blob, a discarded one) fails
  // before anything runs, with the system's text.
  bin.Clear();
  auto missing = ResubmitViaSendmail(ctx, dir / "absent.eml", "r@example.org");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir / "absent.eml" + ": no such file or directory");
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());

  // The context bounds the run.
  bin.Add("sendmail", {.Script = "sleep 30"});
  // The script sleeps for 30 seconds, far longer than this 300 ms deadline, so the run is stopped
  // and reported as kDeadlineExceeded.
  auto shortCtx = Context::WithTimeout(Context::Background(), 300ms);
  auto killed = ResubmitViaSendmail(shortCtx, path, "r@example.org");
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().Is(kDeadlineExceeded)) << killed.error().Text();
}

TEST_F(ResubmitTest, TheProgramIsASetting) {
  bin.Add("my-sendmail");
  const std::string path = dir / "m.eml";
  testing::WriteFile(path, "x");
  // The optional fourth argument names the program to run in place of "sendmail".
  ASSERT_TRUE(ResubmitViaSendmail(ctx, path, "r@x", bin.PathOf("my-sendmail")));
  EXPECT_EQ(bin.CallsTo("my-sendmail").size(), 1u);
}

TEST(SyntheticMessage, Lines) {
  auto t = platform::Time::Unix(1765777476);  // Mon, 15 Dec 2025 05:44:36 UTC
  // Headers are From, To, Subject and Date, each ending in CRLF, then a blank line, the
  // placeholder body and, when a reason is set, a line naming it.
  EXPECT_EQ(syntheticMessage({.Sender = "a@x", .Recipient = "b@y", .Subject = "Hello", .Reason = "rspamd:spam"}, t),
            "From: a@x\r\nTo: b@y\r\nSubject: Hello\r\nDate: Mon, 15 Dec 2025 05:44:36 +0000\r\n\r\n"
            "[quarantined placeholder body \xE2\x80\x94 no raw message was provided]\r\n"
            "[reason: rspamd:spam]\r\n");
  // With no subject the Subject header is left out, and with no reason its line; in the next check
  // each CR and each LF inside a field becomes one space, so a CRLF turns into two.
  EXPECT_EQ(syntheticMessage({.Sender = "a@x", .Recipient = "b@y"}, t),
            "From: a@x\r\nTo: b@y\r\nDate: Mon, 15 Dec 2025 05:44:36 +0000\r\n\r\n"
            "[quarantined placeholder body \xE2\x80\x94 no raw message was provided]\r\n");
  // A line break in a field cannot start a header of its own.
  EXPECT_EQ(syntheticMessage({.Sender = "a@x\r\nBcc: victim@z", .Recipient = "b@y", .Subject = "s\nX-Evil: 1"}, t),
            "From: a@x  Bcc: victim@z\r\nTo: b@y\r\nSubject: s X-Evil: 1\r\nDate: Mon, 15 Dec 2025 05:44:36 +0000\r\n\r\n"
            "[quarantined placeholder body \xE2\x80\x94 no raw message was provided]\r\n");
}

}  // namespace
}  // namespace orvane::quarantine
