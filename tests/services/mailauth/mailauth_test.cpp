// The IMAP LOGIN client against a real Dovecot (plain and TLS) and against
// a scripted peer for the replies a real server will not give.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/services/mailauth/mailauth.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/imap_script.hpp"

namespace orvane::mailauth {
namespace {

using namespace std::chrono_literals;

// The client loads the system's roots once per process. Point OpenSSL at one
// extra folder first (before any handshake), so that a test can make the
// Dovecot certificate trusted and see the name check itself at work.
const std::string& trustDir() {
  // The process id in the folder name keeps parallel test processes apart. The static is built
  // once, on first use.
  static const std::string d = "/tmp/orvane-mailauth-trust-" + std::to_string(::getpid());
  return d;
}
// The lambda runs during static initialisation, before any test and so before any handshake.
// setenv overwrites any existing value, and the trust folder is searched before the two system
// folders.
[[maybe_unused]] const bool kTrustDirSet = [] {
  ::setenv("SSL_CERT_DIR", (trustDir() + ":/usr/lib/ssl/certs:/etc/ssl/certs").c_str(), 1);
  return true;
}();

constexpr const char* kAlice = "alice@example.com";
constexpr const char* kAlicePassword = "s3cret";
constexpr const char* kBob = "bob@example.com";
// Bob's password holds a quote, a backslash and a space, so the escaping is checked against a real
// server.
constexpr const char* kBobPassword = R"(p"a\s s\")";

// Each call gets its own 30 s context deadline, separate from Endpoint.Timeout.
Status auth(const Endpoint& ep, std::string_view user, std::string_view pw) {
  return Authenticate(Context::WithTimeout(Context::Background(), 30s), ep, user, pw);
}

// The host is an IP literal, so a verified certificate is checked against that address, not a
// name.
Endpoint local(int port, bool tls = false, bool skip = false) {
  return Endpoint{.Host = "127.0.0.1", .Port = port, .TLS = tls, .SkipVerify = skip};
}

class DovecotAuth : public ::testing::Test {
 protected:
  // One server is started for the whole suite and shared by its tests.
  static void SetUpTestSuite() {
    imap = new testing::Dovecot(std::vector<testing::DovecotUser>{{kAlice, kAlicePassword}, {kBob, kBobPassword}});
  }
  // Also removes the trust folder that the certificate test creates. The error_code overload makes
  // a missing folder harmless.
  static void TearDownTestSuite() {
    delete imap;
    imap = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(trustDir(), ec);
  }
  static testing::Dovecot* imap;
};
testing::Dovecot* DovecotAuth::imap = nullptr;

TEST_F(DovecotAuth, PlainIMAP) {
  EXPECT_TRUE(auth(local(imap->IMAPPort()), kAlice, kAlicePassword)) << imap->Log();
  // Quote and backslash travel escaped inside the quoted string; the server
  // compares the unescaped password.
  EXPECT_TRUE(auth(local(imap->IMAPPort()), kBob, kBobPassword)) << imap->Log();

  // A wrong password, an empty one, an unknown user and Bob's password without its last quote all
  // give the same kAuthFailed text. A caller cannot tell an unknown user from a wrong password.
  for (const auto& [user, pw] : std::vector<std::pair<std::string, std::string>>{
           {kAlice, "wrong"}, {kAlice, ""}, {"nobody@example.com", kAlicePassword}, {kBob, R"(p"a\s s\)"}}) {
    auto st = auth(local(imap->IMAPPort()), user, pw);
    ASSERT_FALSE(st) << user << " / " << pw;
    EXPECT_TRUE(st.error().Is(kAuthFailed)) << st.error().Text();
    EXPECT_EQ(st.error().Text(), "imap authentication failed");
  }
}

TEST_F(DovecotAuth, ImplicitTLS) {
  // SkipVerify accepts the server's self-signed certificate.
  EXPECT_TRUE(auth(local(imap->IMAPSPort(), true, true), kAlice, kAlicePassword)) << imap->Log();
  auto wrong = auth(local(imap->IMAPSPort(), true, true), kAlice, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kAuthFailed)) << wrong.error().Text();

  // A self-signed certificate is refused when it is checked.
  auto refused = auth(local(imap->IMAPSPort(), true, false), kAlice, kAlicePassword);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Is(kAuthFailed));
  // The prefix shows that the TLS handshake counts as part of dialling.
  const std::string prefix = "imap dial 127.0.0.1:" + std::to_string(imap->IMAPSPort()) + ": tls: ";
  EXPECT_TRUE(refused.error().Text().starts_with(prefix)) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("self-signed certificate"), std::string::npos) << refused.error().Text();

  // Plain IMAP on the TLS port, and TLS on the plain port, fail without
  // ever counting as refused credentials.
  // (The TLS port waits for a ClientHello, the client for a greeting.)
  Endpoint plain = local(imap->IMAPSPort(), false);
  // A short timeout keeps the wait for a greeting that never comes brief.
  plain.Timeout = 500ms;
  auto plainOnTLS = auth(plain, kAlice, kAlicePassword);
  ASSERT_FALSE(plainOnTLS);
  EXPECT_EQ(plainOnTLS.error().Text(), "imap greeting: i/o timeout");
  auto tlsOnPlain = auth(local(imap->IMAPPort(), true, true), kAlice, kAlicePassword);
  ASSERT_FALSE(tlsOnPlain);
  // TLS against a plain port fails during the handshake, so the error comes from the dial stage.
  EXPECT_TRUE(tlsOnPlain.error().Text().starts_with("imap dial ")) << tlsOnPlain.error().Text();
}

TEST_F(DovecotAuth, TrustedCertificateIsCheckedAgainstTheHostName) {
  std::filesystem::create_directories(trustDir());
  testing::WriteFile(trustDir() + "/dovecot.pem", imap->CertPEM());
  // Hashed-directory lookup finds certificates through hash-named links, which rehash creates.
  // Files are looked up on demand, so one added after start-up is still found.
  ASSERT_EQ(std::system(("openssl rehash '" + trustDir() + "' >/dev/null 2>&1").c_str()), 0);

  // With verification on, connecting by the name on the certificate succeeds.
  Endpoint byName{.Host = "localhost", .Port = imap->IMAPSPort(), .TLS = true};
  EXPECT_TRUE(auth(byName, kAlice, kAlicePassword)) << imap->Log();

  // The certificate names only "localhost".
  auto byIP = auth(local(imap->IMAPSPort(), true, false), kAlice, kAlicePassword);
  ASSERT_FALSE(byIP);
  EXPECT_EQ(byIP.error().Text(), "imap dial 127.0.0.1:" + std::to_string(imap->IMAPSPort()) +
                                     ": tls: failed to verify certificate: IP address mismatch");
}

TEST(Authenticate, StoppedServer) {
  // This test uses its own server rather than the shared one, because it stops it.
  testing::Dovecot imap(std::vector<testing::DovecotUser>{{kAlice, kAlicePassword}});
  const int port = imap.IMAPPort();
  ASSERT_TRUE(auth(local(port), kAlice, kAlicePassword)) << imap.Log();
  imap.Stop();
  auto st = auth(local(port), kAlice, kAlicePassword);
  ASSERT_FALSE(st);
  // A refused connection is a dial error, never refused credentials.
  EXPECT_FALSE(st.error().Is(kAuthFailed));
  EXPECT_EQ(st.error().Text(),
            fmt::format("imap dial 127.0.0.1:{0}: dial tcp 127.0.0.1:{0}: connect: Connection refused", port));
}

struct ScriptCase {
  std::string name;
  testing::ScriptedIMAP::Script script;
  std::string want;  // "" success, else the error's text
};

TEST(Authenticate, ScriptedReplies) {
  // Each line is short, so the total-response limit is hit before the per-line limit.
  const std::string untagged20k = [] {
    std::string s;
    while (s.size() < 20 * 1024) s += "* 1 EXISTS and some padding to fill the line up\r\n";
    return s;
  }();
  // One byte over kMaxLine, with no line end at all.
  const std::string longLine(kMaxLine + 1, 'x');
  // A tagged line cut off by the end of the stream still counts. The unexpected-response text
  // quotes everything read, including the untagged BYE. The greeting status is matched
  // case-sensitively. AnswerLogin false makes the server close instead of replying.
  const std::vector<ScriptCase> cases = {
      {"ok", {.Reply = "A001 OK LOGIN completed\r\n"}, ""},
      {"preauth greeting", {.Greeting = "* PREAUTH welcome\r\n"}, ""},
      {"untagged lines first", {.Reply = "* CAPABILITY IMAP4rev1\r\n* OK still here\r\nA001 OK done\r\n"}, ""},
      {"tagged reply cut short", {.Reply = "A001 OK"}, ""},
      {"no", {.Reply = "A001 NO wrong password\r\n"}, "imap authentication failed"},
      {"no with code", {.Reply = "A001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"},
       "imap authentication failed"},
      {"bad", {.Reply = "A001 BAD syntax error\r\n"}, "imap authentication failed"},
      {"other status word", {.Reply = "* BYE later\r\nA001 MAYBE tomorrow\r\n"},
       R"(imap unexpected response: "* BYE later\r\nA001 MAYBE tomorrow")"},
      {"bye greeting", {.Greeting = "* BYE too busy\r\n"}, R"(imap greeting unexpected: "* BYE too busy")"},
      {"empty greeting line", {.Greeting = "\r\n"}, R"(imap greeting unexpected: "")"},
      {"lower-case ok", {.Greeting = "* ok hi\r\n"}, R"(imap greeting unexpected: "* ok hi")"},
      {"closed before greeting", {.Greeting = "", .AnswerLogin = false}, "imap greeting: EOF"},
      {"closed after greeting", {.AnswerLogin = false}, "imap read LOGIN response: EOF"},
      {"20 KiB of untagged lines", {.Reply = untagged20k + "A001 OK LOGIN completed\r\n"}, "imap response too large"},
      {"endless line", {.Reply = longLine}, "imap read LOGIN response: line too long"},
      {"endless greeting", {.Greeting = longLine}, "imap greeting: line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedIMAP server(c.script);
    auto st = auth(local(server.Port()), "u@example.com", "pw");
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    // kAuthFailed is set exactly when the text is the authentication failure, and for no other
    // outcome.
    EXPECT_EQ(st.error().Is(kAuthFailed), c.want == "imap authentication failed");
  }
}

// Each case uses a fresh default server. Received lists the lines it got. Tab, braces and
// non-ASCII bytes go inside the quotes unchanged, and only quote and backslash are escaped.
TEST(Authenticate, LoginLineQuotesUserAndPassword) {
  struct Case {
    std::string user, password, line;
  };
  const std::vector<Case> cases = {
      {"user@example.com", "plain", "A001 LOGIN \"user@example.com\" \"plain\"\r\n"},
      {"user@example.com", R"(a"b\c)", "A001 LOGIN \"user@example.com\" \"a\\\"b\\\\c\"\r\n"},
      {R"(we"ird\)", "", "A001 LOGIN \"we\\\"ird\\\\\" \"\"\r\n"},
      {"u@example.com", "tab\tand {5}", "A001 LOGIN \"u@example.com\" \"tab\tand {5}\"\r\n"},
      {"u@example.com", "grüße", "A001 LOGIN \"u@example.com\" \"grüße\"\r\n"},
  };
  for (const auto& c : cases) {
    testing::ScriptedIMAP server({});
    ASSERT_TRUE(auth(local(server.Port()), c.user, c.password));
    EXPECT_EQ(server.Received(), (std::vector<std::string>{c.line, "A002 LOGOUT\r\n"})) << c.password;
  }
  // No LOGOUT after a greeting that was refused.
  testing::ScriptedIMAP bye({.Greeting = "* BYE\r\n"});
  ASSERT_FALSE(auth(local(bye.Port()), "u@example.com", "pw"));
  EXPECT_TRUE(bye.Received().empty());
}

// CR, LF or NUL in either credential is refused before dialling, and so is an empty host or port
// 0. Connections() == 0 proves nothing was dialled.
TEST(Authenticate, RefusedBeforeConnecting) {
  testing::ScriptedIMAP server({});
  struct Case {
    Endpoint ep;
    std::string user, password, want;
  };
  const std::vector<Case> cases = {
      {local(server.Port()), "u@example.com", "line\nfeed", "imap credentials contain control characters"},
      {local(server.Port()), "u@example.com", "carriage\rreturn", "imap credentials contain control characters"},
      {local(server.Port()), "u@example.com", std::string("nul\0byte", 8), "imap credentials contain control characters"},
      {local(server.Port()), "u@example.com\r\nA002 LOGOUT", "pw", "imap credentials contain control characters"},
      {Endpoint{.Host = "", .Port = server.Port()}, "u@example.com", "pw", "imap upstream not configured"},
      {Endpoint{.Host = "127.0.0.1", .Port = 0}, "u@example.com", "pw", "imap upstream not configured"},
  };
  for (const auto& c : cases) {
    auto st = auth(c.ep, c.user, c.password);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_FALSE(st.error().Is(kAuthFailed));
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST(Authenticate, IPv6Literal) {
  // Hosts that are IPv6 literals get brackets before the port; names and IPv4 addresses do not.
  EXPECT_EQ(joinHostPort("::1", 993), "[::1]:993");
  EXPECT_EQ(joinHostPort("imap.example.com", 143), "imap.example.com:143");
  EXPECT_EQ(joinHostPort("10.0.0.1", 143), "10.0.0.1:143");

  testing::ScriptedIMAP server({.IPv6 = true});
  EXPECT_TRUE(auth(Endpoint{.Host = "::1", .Port = server.Port()}, "u@example.com", "pw"));
  EXPECT_EQ(server.Connections(), 1);

  auto refused = auth(Endpoint{.Host = "::1", .Port = 1}, "u@example.com", "pw");
  ASSERT_FALSE(refused);
  // Only the prefix is checked, because the rest of the message comes from the system.
  EXPECT_TRUE(refused.error().Text().starts_with("imap dial [::1]:1: dial tcp [::1]:1: ")) << refused.error().Text();
}

TEST(Authenticate, UnresolvableHostAndBadPort) {
  // The .invalid suffix is reserved and never resolves.
  auto st = auth(Endpoint{.Host = "no-such-host.invalid", .Port = 143}, "u@example.com", "pw");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("imap dial no-such-host.invalid:143: lookup no-such-host.invalid: "))
      << st.error().Text();
  auto port = auth(Endpoint{.Host = "127.0.0.1", .Port = 70000}, "u@example.com", "pw");
  ASSERT_FALSE(port);
  // 70000 is above 65535 and is refused while the address is parsed, before any network use.
  EXPECT_EQ(port.error().Text(), "imap dial 127.0.0.1:70000: dial tcp: invalid port 70000");
}

// A listener that never accepts: connecting succeeds in the kernel, the
// greeting never comes.
struct SilentListener {
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back.
  int fd = -1, port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // With accept never called, connections still complete into the backlog of 4, but nothing is
    // ever sent.
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing the socket ends the listener and any connections waiting in its backlog.
  ~SilentListener() { ::close(fd); }
};

TEST(Authenticate, DeadlinesAndCancellation) {
  SilentListener silent;
  Endpoint ep = local(silent.port);
  ep.Timeout = 200ms;
  // The 200 ms Endpoint.Timeout bounds the wait for the greeting. The error carries the
  // kDeadlineExceeded kind.
  auto timedOut = auth(ep, "u@example.com", "pw");
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Text(), "imap greeting: i/o timeout");
  EXPECT_TRUE(timedOut.error().Is(kDeadlineExceeded));

  // The caller's context bounds the exchange too, and its cancellation
  // ends a wait at once.
  ep.Timeout = 0ms;  // the default 10 s
  auto ctx = Context::WithCancel(Context::Background());
  // The lambda holds a copy of ctx. The test expects that cancelling the copy ends the wait in
  // Authenticate on the main thread.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto canceled = Authenticate(ctx, ep, "u@example.com", "pw");
  // The thread is joined before the checks, so it has finished whatever the outcome.
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Text(), "imap greeting: context canceled");

  // A context that has already ended never connects.
  testing::ScriptedIMAP server({});
  auto done = Context::WithCancel(Context::Background());
  done.Cancel();
  // Already cancelled, the call fails at the dial stage and the server sees zero connections.
  auto st = Authenticate(done, local(server.Port()), "u@example.com", "pw");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("imap dial 127.0.0.1:")) << st.error().Text();
  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace orvane::mailauth
