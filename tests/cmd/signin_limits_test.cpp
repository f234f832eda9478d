// orvane-api's sign-in limits, end to end: repeated failures lock an address
// or an account out of the administrator and the portal sign-in (429 with
// Retry-After, before any password check), and portal sign-ins that hang on
// an IMAP server cannot take the handler threads from everything else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/text.hpp"
#include "tests/support/apiserver.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

struct RawAnswer {
  int Status = 0;
  std::string RetryAfter, Body;
};

// One HTTP/1.1 request from a chosen loopback source address (127.0.0.0/8
// is all ours), so the server sees different clients.
RawAnswer requestFrom(const std::string& source, int port, const std::string& method, const std::string& path,
                      const std::string& body = {}, const std::string& cookie = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    throw std::runtime_error("connect from " + source + " failed");
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);

  RawAnswer a;
  const auto headEnd = in.find("\r\n\r\n");
  if (!in.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) throw std::runtime_error("no answer: " + in);
  a.Status = std::stoi(in.substr(9, 3));
  const std::string head = LowerASCII(in.substr(0, headEnd + 2));
  if (auto p = head.find("\r\nretry-after: "); p != std::string::npos) {
    p += 15;
    a.RetryAfter = head.substr(p, head.find("\r\n", p) - p);
  }
  a.Body = in.substr(headEnd + 4);
  return a;
}

std::string credentials(const std::string& email, const std::string& password) {
  return R"({"email":")" + email + R"(","password":")" + password + R"("})";
}

const std::string kInvalid = R"({"error":"invalid_credentials"})";
const std::string kTooMany = R"({"error":"too_many_attempts"})";

// One attempt of a sign-in history: from which address, as whom, with the
// right password or not, and the answer it must get. A 429 must carry a
// Retry-After of 1..60 seconds (the first lock-out is a minute).
struct Attempt {
  std::string from, email;
  bool rightPassword;
  int status;
  std::string body;  // "" for a successful sign-in
};

// The same history for both sign-in routes: the address and the account
// are counted apart, a success resets the account only, and once locked
// the right password is refused unchecked.
std::vector<Attempt> history(const std::string& user, const std::string& upper, const std::string& other) {
  const std::string a = "127.0.0.1", b = "127.0.0.2", c = "127.0.0.3";
  return {
      {a, user, false, 401, kInvalid},
      {a, user, false, 401, kInvalid},
      {a, user, false, 401, kInvalid},
      {a, user, false, 401, kInvalid},
      {a, user, true, 200, ""},          // the account starts afresh; address a stays at 4
      {a, user, false, 401, kInvalid},   // the fifth from a: a is locked
      {a, user, true, 429, kTooMany},    // right password, not even checked
      {a, other, false, 429, kTooMany},  // any account from a
      {b, user, true, 200, ""},          // another address is not locked; the account starts afresh
      {b, upper, false, 401, kInvalid},  // the account's case does not matter
      {b, upper, false, 401, kInvalid},
      {b, user, false, 401, kInvalid},
      {b, user, false, 401, kInvalid},
      {b, upper, false, 401, kInvalid},  // the account's fifth: the account is locked
      {c, user, true, 429, kTooMany},    // from a fresh address as well
      {c, other, false, 401, kInvalid},  // while c may still try other accounts
  };
}

class SigninLimitsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    db_ = std::make_unique<TestDatabase>();
    api_ = std::make_unique<ApiServer>(db_->DSN());
    ASSERT_TRUE(api_->WaitReady()) << api_->Proc().Stderr();
    auto c = api_->SetupAndSignIn();
    ASSERT_TRUE(c) << c.error().Text();
    cookie_ = *c;
  }

  void addDomain(const std::string& name, int imapPort) {
    auto r = api_->Do("POST", "/api/v1/domains",
                      R"({"name":")" + name + R"(","active":true,"imap_auth_enabled":true,"imap_host":"127.0.0.1",)"
                          R"("imap_port":)" + std::to_string(imapPort) + "}",
                      cookie_);
    ASSERT_EQ(r.Status, 201) << r.Body;
  }

  void play(const std::string& path, const std::vector<Attempt>& steps, const std::string& right) {
    int i = 0;
    for (const auto& s : steps) {
      SCOPED_TRACE(::testing::Message() << "attempt " << i++ << " from " << s.from << " as " << s.email);
      auto r = requestFrom(s.from, api_->Port(), "POST", path,
                           credentials(s.email, s.rightPassword ? right : "not the password"));
      EXPECT_EQ(r.Status, s.status) << r.Body;
      if (!s.body.empty()) EXPECT_EQ(r.Body, s.body);
      if (s.status == 429) {
        ASSERT_FALSE(r.RetryAfter.empty());
        const int secs = std::stoi(r.RetryAfter);
        EXPECT_GE(secs, 1);
        EXPECT_LE(secs, 60);
      } else {
        EXPECT_EQ(r.RetryAfter, "");
      }
    }
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ApiServer> api_;
  std::string cookie_;
};

TEST_F(SigninLimitsApi, AdministratorSignInIsThrottled) {
  play("/api/v1/auth/login",
       history(ApiServer::kAdminEmail, "ADMIN@Example.com", "someone@example.com"),
       ApiServer::kAdminPassword);
  // The session from before keeps working.
  EXPECT_EQ(api_->Do("GET", "/api/v1/domains", {}, cookie_).Status, 200);
}

TEST_F(SigninLimitsApi, PortalSignInIsThrottledAgainstDovecot) {
  if (!Dovecot::Available()) GTEST_SKIP() << "dovecot is not installed";
  Dovecot imap({{"alice@example.org", "alice's password"}, {"bob@example.org", "bob's password"}});
  addDomain("example.org", imap.IMAPPort());
  play("/portal/auth", history("alice@example.org", "ALICE@Example.ORG", "bob@example.org"),
       "alice's password");
}

// Accepts IMAP connections and never says a word.
class SilentIMAP {
 public:
  SilentIMAP() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("silent IMAP server: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lk(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentIMAP() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }
  size_t Accepted() {
    std::lock_guard lk(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

TEST_F(SigninLimitsApi, HangingPortalSignInsLeaveTheRestServing) {
  SilentIMAP imap;
  addDomain("hang.example", imap.Port());

  constexpr int kSignIns = 64;
  std::mutex mu;
  std::vector<RawAnswer> answers;
  std::vector<std::thread> clients;
  for (int i = 0; i < kSignIns; ++i) {
    clients.emplace_back([&, i] {
      // Each from an address of its own, so no throttle is involved.
      auto r = requestFrom("127.0.1." + std::to_string(i + 1), api_->Port(), "POST", "/portal/auth",
                           credentials("user" + std::to_string(i) + "@hang.example", "pw"));
      std::lock_guard lk(mu);
      answers.push_back(std::move(r));
    });
  }
  auto answered = [&](int status) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& a : answers) n += a.Status == status;
    return n;
  };
  // Wait until the silent server holds sign-ins and everything else has
  // been turned away.
  for (int i = 0; i < 400 && !(imap.Accepted() >= 1 && answered(503) + static_cast<int>(imap.Accepted()) >= kSignIns);
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(imap.Accepted(), 1u);

  // Meanwhile 8 administrators sign in over and over (a password hash each,
  // CPU-bound), each from an address of its own.
  std::atomic<bool> probing{true};
  std::atomic<int> adminOK{0}, adminBusy{0}, adminOther{0};
  std::vector<std::thread> admins;
  for (int i = 0; i < 8; ++i) {
    admins.emplace_back([&, i] {
      while (probing) {
        auto r = requestFrom("127.0.2." + std::to_string(i + 1), api_->Port(), "POST", "/api/v1/auth/login",
                             credentials(ApiServer::kAdminEmail, ApiServer::kAdminPassword));
        (r.Status == 200 ? adminOK : r.Status == 503 ? adminBusy : adminOther)++;
      }
    });
  }

  // While all that goes on: the health route, a digest link and an
  // administrator route answer, each probe at once (the worst is printed;
  // the bound only tells "answered" from "waited for a sign-in to end").
  struct Probe {
    const char* path;
    std::string cookie;
    int status;
  };
  const Probe probes[] = {
      {"/healthz", {}, 200},
      {"/portal/digest/action?token=nope&action=release", {}, 404},
      {"/api/v1/domains", cookie_, 200},
  };
  for (const auto& p : probes) {
    auto worst = std::chrono::steady_clock::duration::zero();
    for (int round = 0; round < 20; ++round) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(api_->Do("GET", p.path, {}, p.cookie).Status, p.status) << p.path;
      worst = std::max(worst, std::chrono::steady_clock::now() - start);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
    std::printf("slowest of 20 GET %s while sign-ins hang and hash: %lld ms\n", p.path, static_cast<long long>(ms));
    EXPECT_LT(ms, 2000) << p.path;
  }
  // ... before any of the held sign-ins has come back.
  EXPECT_EQ(answered(502), 0);
  probing = false;
  for (auto& t : admins) t.join();
  EXPECT_GT(adminOK.load(), 0);
  EXPECT_EQ(adminOther.load(), 0);
  std::printf("administrator sign-ins meanwhile: %d signed in, %d told to come back\n", adminOK.load(),
              adminBusy.load());

  for (auto& t : clients) t.join();
  // Those that reached the silent server gave up after its 10 s; the
  // others were refused at once with a hint when to come back.
  const int unreachable = answered(502), busy = answered(503);
  EXPECT_EQ(unreachable, static_cast<int>(imap.Accepted()));
  EXPECT_EQ(unreachable + busy, kSignIns);
  EXPECT_LE(unreachable, 16);
  for (const auto& a : answers) {
    if (a.Status == 503) {
      EXPECT_EQ(a.Body, R"({"error":"sign_in_busy"})");
      EXPECT_FALSE(a.RetryAfter.empty());
    } else {
      EXPECT_EQ(a.Body, R"({"error":"imap_unreachable"})");
    }
  }
}

}  // namespace
}  // namespace orvane::testing
