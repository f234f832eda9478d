// orvane-api end to end: the real program in a private mount namespace (its
// fixed paths bound to temporary folders), a real PostgreSQL, real HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/platform/http/client.hpp"
#include "tests/cmd/tempdir.hpp"
#include "tests/support/mountns.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// One orvane-api process with its own /etc/orvane and /var/lib/orvane.
class Api {
 public:
  explicit Api(std::string dbURL) : port_(freePort()) {
    if (::geteuid() != 0) return;
    ProcessSpec spec;
    spec.Argv = {BinaryPath("orvane-api")};
    spec.Env = {{"ORVANE_API_LISTEN", Addr()}, {"ORVANE_DB_URL", std::move(dbURL)}};
    spec.Paths.Add("/etc/orvane", etc_.Path()).Add("/var/lib/orvane", var_.Path());
    auto p = Process::Start(std::move(spec));
    if (!p) throw std::runtime_error(p.error().Text());
    proc_.emplace(std::move(*p));
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL(std::string_view path) const { return "http://" + Addr() + std::string(path); }
  Process& Proc() { return *proc_; }

  bool WaitReady() { return proc_->WaitForStderr("\"msg\":\"orvane-api listening\"", 20s) && waitHealthy(); }

  http::ClientResponse Do(std::string method, std::string_view path, std::string body = {},
                          std::string cookie = {}) {
    http::ClientRequest r;
    r.Method = std::move(method);
    r.URL = URL(path);
    r.Body = std::move(body);
    if (!cookie.empty()) r.Header.Set("Cookie", cookie);
    auto res = http::Client({.Timeout = 10s}).Do(Context::Background(), r);
    if (!res) throw std::runtime_error(res.error().Text());
    return *res;
  }

 private:
  bool waitHealthy() {
    for (int i = 0; i < 100; ++i) {
      http::ClientRequest r;
      r.URL = URL("/healthz");
      if (auto res = http::Client({.Timeout = 1s}).Do(Context::Background(), r); res && res->Status == 200)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir etc_, var_;
  int port_;
  std::optional<Process> proc_;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

TEST_F(ApiTest, WithoutDatabaseServesHealthAndFallbacks) {
  Api api("host=127.0.0.1 port=1 connect_timeout=2");
  ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();

  auto h = api.Do("GET", "/healthz");
  EXPECT_EQ(h.Status, 200);
  EXPECT_EQ(h.Body, R"({"status":"ok","version":"0.1.0"})");

  // Before setup every fallback path is stopped by the setup gate first;
  // complete setup and sign in to reach the fallbacks themselves.
  auto setup = api.Do("POST", "/api/v1/setup/complete",
                      R"({"admin_email":"admin@example.com","admin_password":"correct horse battery",)"
                      R"("fqdn":"gw.example.com","acme_email":"acme@example.com"})");
  ASSERT_EQ(setup.Status, 200) << setup.Body;
  auto login = api.Do("POST", "/api/v1/auth/login",
                      R"({"email":"admin@example.com","password":"correct horse battery"})");
  ASSERT_EQ(login.Status, 200) << login.Body;
  std::string cookie(login.Header.Get("Set-Cookie"));
  cookie = cookie.substr(0, cookie.find(';'));

  const std::string want503 =
      "{\"error\":\"database_unavailable\",\"hint\":\"PostgreSQL is not reachable \u2014 configure "
      "/etc/orvane/db.conf or ORVANE_DB_URL\"}";
  struct Case { std::string method, path; };
  const Case cases[] = {
      {"GET", "/api/v1/domains"},          {"POST", "/api/v1/domains"},
      {"DELETE", "/api/v1/domains/7"},      {"GET", "/api/v1/audit-log"},
      {"POST", "/api/v1/postfix/regenerate"}, {"POST", "/api/v1/rspamd/regenerate"},
      {"DELETE", "/api/v1/dkim/3"},         {"GET", "/api/v1/quarantine"},
      {"GET", "/api/v1/quarantine/1/body"}, {"PUT", "/api/v1/mail-config"},
      {"GET", "/api/v1/mail/sender-filters"}, {"POST", "/api/v1/dmarc/ingest"},
  };
  for (const auto& c : cases) {
    auto r = api.Do(c.method, c.path, "{}", cookie);
    EXPECT_EQ(r.Status, 503) << c.method << " " << c.path;
    EXPECT_EQ(r.Body, want503) << c.method << " " << c.path;
  }
  // The portal does not exist without a database.
  EXPECT_EQ(api.Do("GET", "/portal/me", {}, cookie).Status, 404);
  EXPECT_EQ(api.Do("GET", "/portal/digest/action", {}, cookie).Status, 404);

  ASSERT_TRUE(api.Proc().Signal(SIGTERM));
  auto st = api.Proc().Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Code, 0);
  const auto log = api.Proc().Stderr();
  EXPECT_NE(log.find(R"("level":"WARN","msg":"db pool unavailable, db-backed endpoints will answer 503","error":"ping: )"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("msg":"shutdown complete")"), std::string::npos) << log;
}

TEST_F(ApiTest, MigratesAtStartAndServesDomains) {
  EmptyDatabase db;
  Api api(db.DSN());
  ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();
  EXPECT_NE(api.Proc().Stderr().find("database migrations applied"), std::string::npos);

  api.Do("POST", "/api/v1/setup/complete",
         R"({"admin_email":"admin@example.com","admin_password":"correct horse battery",)"
         R"("fqdn":"gw.example.com","acme_email":"acme@example.com"})");
  auto login = api.Do("POST", "/api/v1/auth/login",
                      R"({"email":"admin@example.com","password":"correct horse battery"})");
  std::string cookie(login.Header.Get("Set-Cookie"));
  cookie = cookie.substr(0, cookie.find(';'));

  EXPECT_EQ(api.Do("GET", "/api/v1/domains", {}, cookie).Body, R"({"domains":[]})");
  auto created = api.Do("POST", "/api/v1/domains", R"({"name":"Example.ORG.","active":true})", cookie);
  EXPECT_EQ(created.Status, 201) << created.Body;
  EXPECT_NE(created.Body.find(R"("name":"example.org")"), std::string::npos);
  EXPECT_EQ(api.Do("GET", "/api/v1/domains/0", {}, cookie).Body, R"({"error":"invalid id"})");
  EXPECT_EQ(api.Do("GET", "/api/v1/domains/abc", {}, cookie).Status, 400);
  auto audit = api.Do("GET", "/api/v1/audit-log", {}, cookie);
  EXPECT_NE(audit.Body.find(R"("action":"domain.create")"), std::string::npos) << audit.Body;
}

TEST_F(ApiTest, SigtermLetsARunningRequestFinish) {
  Api api("host=127.0.0.1 port=1 connect_timeout=2");
  ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();

  // A request whose body is still arriving when the signal comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(api.Addr().substr(api.Addr().find(':') + 1))));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string body = R"({"admin_email":"x"})";
  std::string head = "POST /api/v1/setup/complete HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5);
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(300ms);

  ASSERT_TRUE(api.Proc().Signal(SIGTERM));
  ASSERT_TRUE(api.Proc().WaitForStderr("shutdown signal received", 10s));
  std::this_thread::sleep_for(500ms);
  std::string rest = body.substr(5);
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));

  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;  // validation answer of the finished request

  auto st = api.Proc().Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Code, 0);
  EXPECT_NE(api.Proc().Stderr().find(R"("msg":"shutdown complete")"), std::string::npos);
}

TEST_F(ApiTest, BusyAddressIsAServerError) {
  Api first("host=127.0.0.1 port=1 connect_timeout=2");
  ASSERT_TRUE(first.WaitReady());

  ProcessSpec spec;
  spec.Argv = {BinaryPath("orvane-api")};
  spec.Env = {{"ORVANE_API_LISTEN", first.Addr()}, {"ORVANE_DB_URL", "host=127.0.0.1 port=1 connect_timeout=2"}};
  TempDir etc, var;
  spec.Paths.Add("/etc/orvane", etc.Path()).Add("/var/lib/orvane", var.Path());
  auto r = RunProgram(std::move(spec), 30s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Status.Code, 1);
  EXPECT_NE(r->Stderr.find(R"("level":"ERROR","msg":"server error","error":"listen tcp )" + first.Addr() +
                           ": bind: address already in use\""),
            std::string::npos)
      << r->Stderr;
}

}  // namespace
}  // namespace orvane::testing
