/*
 * Tests the session token signer and the loading of its secret file. A token is the base64url
 * payload JSON without padding, a dot, and the HMAC-SHA256 of the raw JSON under the secret; the
 * tests build such tokens by hand and check Issue and Verify against them. A Clocked helper
 * replaces the signer's clock, so issue times and expiry can be pinned to the nanosecond. The
 * secret-file tests cover creating a 32-byte key with owner-only modes, reusing it, reading only
 * its first 32 bytes, and refusing short or uncreatable files. The default-path test needs root
 * and runs in a forked child with a temporary folder bound over /etc.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/crypto/crypto.hpp"
#include "internal/services/session/signer.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::session {
namespace {

namespace crypto = platform::crypto;
using platform::Time;
using testing::TempDir;

// Base clock in Unix seconds; Clocked starts half a second past it, so tests can show that iat and
// exp drop the fraction.
constexpr int64_t kT0 = 1700000000;

std::string testSecret() {
  std::string s;
  // Bytes 0 through 31, exactly the 32 bytes the secret-file loader requires.
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// A signer whose clock the test moves.
struct Clocked {
  Time now = Time::Unix(kT0, 500000000);
  Signer signer;
  Clocked(std::string secret, std::string audience, std::chrono::seconds ttl) {
    signer.Secret = std::move(secret);
    signer.Audience = std::move(audience);
    signer.TTL = ttl;
    // Now reads the field at each call, so assigning now moves the clock for later calls; because
    // the lambda captures this, a copied Clocked would still read the original's clock.
    signer.Now = [this] { return now; };
  }
};

std::string b64(std::string_view s) {
  return crypto::Base64Encode(s, crypto::Alphabet::URL, crypto::Padding::Without);
}
std::string macOf(const std::string& secret, std::string_view payload) {
  return b64(crypto::Bytes(crypto::HMACSHA256(secret, payload)));
}

TEST(Signer, IssueMatchesIndependentEncoding) {
  Clocked c(testSecret(), "admin", kAdminTTL);
  auto issued = c.signer.Issue("admin@example.com");
  ASSERT_TRUE(issued) << issued.error().Text();
  // Computed outside this code base (Python hmac/base64) for the same
  // secret, actor and clock: iat and exp are truncated to whole seconds.
  EXPECT_EQ(issued->Text,
            "eyJhY3RvciI6ImFkbWluQGV4YW1wbGUuY29tIiwiYXVkIjoiYWRtaW4iLCJpYXQiOjE3MDAwMDAwMDAsImV4cCI6MTcw"
            "MDA4NjQwMH0.v68G3_NuK_Xsm8qkuyr_d-686GrilOtVJTt5WiU-QDA");
  EXPECT_EQ(issued->Claims.Actor, "admin@example.com");
  EXPECT_EQ(issued->Claims.Aud, "admin");
  EXPECT_EQ(issued->Claims.Iat, kT0);
  // Issued at kT0 plus half a second: iat truncates to kT0 and exp becomes kT0 + 86400 from the
  // admin TTL.
  EXPECT_EQ(issued->Claims.Exp, kT0 + 86400);

  auto back = c.signer.Verify(issued->Text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Actor, "admin@example.com");
  EXPECT_EQ(back->Aud, "admin");
  EXPECT_EQ(back->Iat, kT0);
  EXPECT_EQ(back->Exp, kT0 + 86400);
}

TEST(Signer, EmptyAudienceCountsAsAdmin) {
  Clocked empty(testSecret(), "", std::chrono::hours(1));
  Clocked admin(testSecret(), "admin", std::chrono::hours(1));
  auto issued = empty.signer.Issue("a@b.example");
  ASSERT_TRUE(issued);
  // An empty audience is issued as "admin", so an admin signer with the same secret accepts the
  // token.
  EXPECT_EQ(issued->Claims.Aud, "admin");
  EXPECT_TRUE(admin.signer.Verify(issued->Text));

  // A payload without "aud" (signed with the right secret) is an admin token.
  const std::string payload = R"({"actor":"x@y.example","iat":1,"exp":9999999999})";
  const std::string text = b64(payload) + "." + macOf(testSecret(), payload);
  auto tok = admin.signer.Verify(text);
  ASSERT_TRUE(tok) << tok.error().Text();
  EXPECT_EQ(tok->Actor, "x@y.example");
  // The same audience-less token goes to a portal signer: the MAC passes, so only the audience
  // check refuses it.
  Clocked portal(testSecret(), "portal", std::chrono::hours(1));
  auto refused = portal.signer.Verify(text);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kAudienceMismatch));
}

TEST(Signer, ExpiresAtExactSecond) {
  Clocked c(testSecret(), "portal", kPortalTTL);
  auto issued = c.signer.Issue("user@example.org");
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->Claims.Exp, kT0 + 7200);

  // At kT0 + 7199.999999999 the token still passes; at exactly kT0 + 7200, which equals exp, it is
  // expired, so expiry begins at exp itself.
  c.now = Time::Unix(kT0 + 7199, 999999999);
  EXPECT_TRUE(c.signer.Verify(issued->Text));
  c.now = Time::Unix(kT0 + 7200);
  auto r = c.signer.Verify(issued->Text);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTokenExpired));
  EXPECT_EQ(r.error().Text(), "session token expired");
}

TEST(Signer, AudienceMismatchWithSameSecret) {
  Clocked portal(testSecret(), "portal", kPortalTTL);
  Clocked admin(testSecret(), "admin", kAdminTTL);
  auto issued = portal.signer.Issue("user@example.org");
  ASSERT_TRUE(issued);
  auto r = admin.signer.Verify(issued->Text);
  ASSERT_FALSE(r);
  // The shared secret makes the MAC pass, so the error must be the audience mismatch, not an
  // invalid token.
  EXPECT_TRUE(r.error().Is(kAudienceMismatch));
  EXPECT_EQ(r.error().Text(), "session token audience mismatch");
}

TEST(Signer, MalformedAndForgedTokensAreInvalid) {
  Clocked c(testSecret(), "admin", kAdminTTL);
  auto issued = c.signer.Issue("admin@example.com");
  ASSERT_TRUE(issued);
  const std::string good = issued->Text;
  const auto dot = good.find('.');
  const std::string payloadPart = good.substr(0, dot), macPart = good.substr(dot + 1);

  // A second 32-byte secret; its tokens are well formed but carry a MAC this signer must refuse.
  Clocked other(std::string(32, 'z'), "admin", kAdminTTL);
  auto foreign = other.signer.Issue("admin@example.com");
  ASSERT_TRUE(foreign);

  const std::string tampered = R"({"actor":"evil@example.com","aud":"admin","iat":1700000000,"exp":1700086400})";
  const std::string garbage = "not json";
  // A MAC whose last character differs only in bits the encoding does not use.
  std::string lowBits = macPart;
  // A 32-byte MAC takes 43 characters, 258 bits, so the last character's two low bits are unused;
  // 'A' xor 1 is '@', outside the alphabet, so 'A' becomes 'B' instead.
  lowBits.back() = lowBits.back() == 'A' ? 'B' : static_cast<char>(lowBits.back() ^ 1);

  struct Case { std::string name, text; };
  // Every case must fail as kInvalidToken with one message; the last two carry a correct MAC, so
  // parse and type errors also map to that same error.
  const Case cases[] = {
      {"other secret", foreign->Text},
      {"empty", ""},
      {"no dot", payloadPart + macPart},
      {"trailing dot", payloadPart + "."},
      {"leading dot", "." + macPart},
      {"padded MAC", payloadPart + "." + macPart + "="},
      {"padded payload", payloadPart + "==." + macPart},
      {"second dot", good + ".x"},
      {"standard alphabet", payloadPart + "." + macPart + "+"},
      {"changed payload", b64(tampered) + "." + macPart},
      {"changed MAC", payloadPart + "." + lowBits},
      {"short MAC", payloadPart + "." + macPart.substr(0, 40)},
      {"signed garbage", b64(garbage) + "." + macOf(testSecret(), garbage)},
      {"signed wrong type", b64(R"({"actor":1})") + "." + macOf(testSecret(), R"({"actor":1})")},
  };
  for (const auto& tc : cases) {
    auto r = c.signer.Verify(tc.text);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error().Is(kInvalidToken)) << tc.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text(), "invalid session token") << tc.name;
  }
}

// Keeps the permission and special bits; a failed stat records a test failure and yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SecretFile, CreatedOnceThenReused) {
  TempDir dir;
  // None of the parent folders exist, so the loader must create them, each with mode 0700.
  const std::string path = dir / "etc/orvane/secret/session.key";
  auto first = NewSignerFromPath(path);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Secret.size(), 32u);
  EXPECT_EQ(first->Audience, "admin");
  EXPECT_EQ(first->TTL, std::chrono::seconds(86400));
  EXPECT_EQ(testing::ReadFile(path), first->Secret);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "etc/orvane/secret"), 0700u);
  EXPECT_EQ(modeOf(dir / "etc/orvane"), 0700u);

  auto issued = first->Issue("admin@example.com");
  ASSERT_TRUE(issued);
  // A restart reads the same secret, so earlier tokens stay valid.
  auto second = NewSignerFromPath(path);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Secret, first->Secret);
  EXPECT_TRUE(second->Verify(issued->Text));

  auto portal = NewPortalSignerFromPath(dir / "etc/orvane/secret/portal-session.key");
  ASSERT_TRUE(portal) << portal.error().Text();
  EXPECT_EQ(portal->Audience, "portal");
  EXPECT_EQ(portal->TTL, std::chrono::seconds(7200));
  // The portal key lives in its own file with its own secret, so an admin token fails there on its
  // MAC.
  EXPECT_NE(portal->Secret, first->Secret);
  EXPECT_FALSE(portal->Verify(issued->Text));
}

TEST(SecretFile, LongerFileUsesFirst32Bytes) {
  TempDir dir;
  const std::string path = dir / "session.key";
  const std::string content = testSecret() + "trailing bytes\n";
  testing::WriteFile(path, content);
  auto s = NewSignerFromPath(path);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Secret, testSecret());
  // A longer file is read, never rewritten or trimmed.
  EXPECT_EQ(testing::ReadFile(path), content);
}

TEST(SecretFile, ShortFileIsAnErrorAndKept) {
  TempDir dir;
  const std::string path = dir / "session.key";
  testing::WriteFile(path, "0123456789");
  // Loading twice shows that a failed load leaves the short file in place rather than replacing it
  // with a new key on the next try.
  for (int i = 0; i < 2; ++i) {
    auto s = NewPortalSignerFromPath(path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), path + " is shorter than 32 bytes");
  }
  EXPECT_EQ(testing::ReadFile(path), "0123456789");

  // An empty file counts as too short, not as missing, so no key is created over it.
  testing::WriteFile(path, "");
  auto empty = NewSignerFromPath(path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), path + " is shorter than 32 bytes");
}

TEST(SecretFile, UncreatableFileIsAnError) {
  TempDir dir;
  // A regular file where a parent folder must be makes creation fail; the error has to name that
  // path.
  testing::WriteFile(dir / "blocker", "a file, not a folder");
  auto s = NewSignerFromPath(dir / "blocker/session.key");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find(dir / "blocker"), std::string::npos) << s.error().Text();
}

// Runs fn in a child process whose /etc is a fresh folder of the test (a
// private mount namespace), so the default paths can be used for real.
// Returns the child's exit code.
template <typename Fn>
int withPrivateEtc(const std::string& etc, Fn fn) {
  // In the child, exit codes 90 to 92 mark the setup step that failed; otherwise fn's result is
  // the exit code, and -1 means the child did not exit normally.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(90);
    // Making / recursively private first keeps the bind mount over /etc from propagating back to
    // the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
    if (::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) ::_exit(92);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SecretFile, DefaultPaths) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir etc;
  const int rc = withPrivateEtc(etc.Path(), [] {
    auto a = NewSignerFromPath("");
    auto p = NewPortalSignerFromPath("");
    if (!a || !p) return 1;
    if (a->Audience != "admin" || p->Audience != "portal") return 2;
    return 0;
  });
  // Code 90 means the child could not get its own mount namespace.
  ASSERT_NE(rc, 90) << "unshare failed";
  ASSERT_EQ(rc, 0);
  // The bind mount only changed the child's view, so the files it created appear in the temporary
  // folder from the parent.
  EXPECT_EQ(testing::ReadFile(etc / "orvane/secret/session.key").size(), 32u);
  EXPECT_EQ(testing::ReadFile(etc / "orvane/secret/portal-session.key").size(), 32u);
  EXPECT_EQ(modeOf(etc / "orvane/secret/session.key"), 0600u);
  EXPECT_EQ(modeOf(etc / "orvane/secret"), 0700u);
}

}  // namespace
}  // namespace orvane::session
