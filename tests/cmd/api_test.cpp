// orvane-api end to end: the real program in a private mount namespace (its
// fixed paths bound to temporary folders), a real PostgreSQL, real HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/client.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/apiserver.hpp"
#include "tests/support/mountns.hpp"
#include "tests/support/notify_socket.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp marks the test as skipped and its body never runs, so on a non-root run
    // none of these tests start a server.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

TEST_F(ApiTest, WithoutDatabaseServesHealthAndFallbacks) {
  // A loopback DSN on port 1 with a 2 s connect timeout; the test expects the connection to fail,
  // which the 503 answers and the "ping:" warning below confirm.
  ApiServer api("host=127.0.0.1 port=1 connect_timeout=2");
  ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();

  auto h = api.Do("GET", "/healthz");
  EXPECT_EQ(h.Status, 200);
  // The body is compared byte for byte, so any change to the reported version string breaks this
  // check.
  EXPECT_EQ(h.Body, R"({"status":"ok","version":"0.1.0"})");

  // Before setup every fallback path is stopped by the setup gate first;
  // complete setup and sign in to reach the fallbacks themselves.
  auto signedIn = api.SetupAndSignIn();
  ASSERT_TRUE(signedIn) << signedIn.error().Text();
  const std::string cookie = *signedIn;

  const std::string want503 =
      "{\"error\":\"database_unavailable\",\"hint\":\"PostgreSQL is not reachable \u2014 configure "
      "/etc/orvane/db.conf or ORVANE_DB_URL\"}";
  struct Case { std::string method, path; };
  // Every case sends a "{}" body with the session cookie; ids such as 7, 3 and 1 do not exist, yet
  // 503 is expected, so the database check must answer before any lookup or validation.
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

  // After SIGTERM the process gets 20 s to exit; exit code 0 means the shutdown was orderly.
  ASSERT_TRUE(api.Proc().Signal(SIGTERM));
  auto st = api.Proc().Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Code, 0);
  const auto log = api.Proc().Stderr();
  // The pattern stops after "ping: ", so the driver's error text that follows may vary without
  // breaking the test.
  EXPECT_NE(log.find(R"("level":"WARN","msg":"db pool unavailable, db-backed endpoints will answer 503","error":"ping: )"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("msg":"shutdown complete")"), std::string::npos) << log;
}

// Under systemd (Type=notify): READY=1 once the port accepts, WATCHDOG=1
// while the server answers its own health check, STOPPING=1 on SIGTERM.
TEST_F(ApiTest, TellsTheServiceManagerReadyAliveAndStopping) {
  // NotifySocket plays the service manager: its Name() goes into NOTIFY_SOCKET, and Next returns
  // each message the server sends.
  NotifySocket manager;
  // WATCHDOG_USEC of 300000 is a 0.3 s watchdog interval, so pings should arrive well inside each
  // 10 s wait below.
  ApiServer api({.DBURL = "host=127.0.0.1 port=1 connect_timeout=2",
                 .Env = {{"NOTIFY_SOCKET", manager.Name()}, {"WATCHDOG_USEC", "300000"}}});
  // Nothing may come before READY=1; an earlier WATCHDOG=1 would fail this check.
  auto first = manager.Next(30s);
  ASSERT_EQ(first, "READY=1") << api.Proc().Stderr();
  // Ready means listening: the first request needs no retry.
  platform::http::Client client(platform::http::ClientOptions{.Timeout = 5s});
  auto health = client.Do(Context::Background(), platform::http::ClientRequest{.URL = api.URL("/healthz")});
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->Status, 200);

  int pings = 0;
  // Two watchdog messages in a row are needed; any other message, or a 10 s silence, fails the
  // test.
  while (pings < 2) {
    auto d = manager.Next(10s);
    ASSERT_TRUE(d.has_value()) << "no watchdog ping; log: " << api.Proc().Stderr();
    ASSERT_EQ(*d, "WATCHDOG=1");
    ++pings;
  }

  ASSERT_TRUE(api.Proc().Signal(SIGTERM));
  std::optional<std::string> last;
  // Watchdog pings may still arrive after the signal; the loop skips them and stops at the first
  // other message or after a 10 s gap, keeping the last message seen.
  for (auto d = manager.Next(10s); d; d = manager.Next(10s)) {
    last = d;
    if (*d != "WATCHDOG=1") break;
  }
  // If the loop ended on a timeout, last holds a WATCHDOG=1 or nothing, and this check fails.
  EXPECT_EQ(last, "STOPPING=1");
  auto st = api.Proc().Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Code, 0);
}

TEST_F(ApiTest, MigratesAtStartAndServesDomains) {
  EmptyDatabase db;
  ApiServer api(db.DSN());
  ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();
  // The database starts empty, so this log line shows the server applied the migrations itself
  // before becoming ready.
  EXPECT_NE(api.Proc().Stderr().find("database migrations applied"), std::string::npos);

  auto signedIn = api.SetupAndSignIn();
  ASSERT_TRUE(signedIn) << signedIn.error().Text();
  const std::string cookie = *signedIn;

  EXPECT_EQ(api.Do("GET", "/api/v1/domains", {}, cookie).Body, R"({"domains":[]})");
  // The mixed-case name with a trailing dot is expected back lower-cased and without the dot.
  auto created = api.Do("POST", "/api/v1/domains", R"({"name":"Example.ORG.","active":true})", cookie);
  EXPECT_EQ(created.Status, 201) << created.Body;
  EXPECT_NE(created.Body.find(R"("name":"example.org")"), std::string::npos);
  // Id 0 is rejected with "invalid id", and a non-numeric id gets 400, so both are caught before
  // any lookup.
  EXPECT_EQ(api.Do("GET", "/api/v1/domains/0", {}, cookie).Body, R"({"error":"invalid id"})");
  EXPECT_EQ(api.Do("GET", "/api/v1/domains/abc", {}, cookie).Status, 400);
  auto audit = api.Do("GET", "/api/v1/audit-log", {}, cookie);
  // Creating the domain must also have written a domain.create audit entry.
  EXPECT_NE(audit.Body.find(R"("action":"domain.create")"), std::string::npos) << audit.Body;
}

// A PostgreSQL that hangs instead of refusing: the request's database call
// ends with the request deadline (ORVANE_REQUEST_TIMEOUT) and is answered,
// instead of holding a handler thread (and the client) for ever.
TEST_F(ApiTest, DatabaseCallsEndWithTheRequestDeadlineWhenPostgreSQLHangs) {
  PostgresServer server;
  ApiServer api({.DBURL = server.DSN(), .Env = {{"ORVANE_REQUEST_TIMEOUT", "2s"}}});
  ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();
  auto signedIn = api.SetupAndSignIn();
  ASSERT_TRUE(signedIn) << signedIn.error().Text();
  // A baseline request succeeds before the pause, so the later failures can only come from the
  // paused server.
  ASSERT_EQ(api.Do("GET", "/api/v1/domains", {}, *signedIn).Status, 200);

  server.Pause();
  // Do gives up after 10 s; more requests than the pool has connections.
  std::vector<std::thread> clients;
  // Default-constructed answers have status 0; each of the ten threads writes only its own index
  // i, so no lock is needed.
  std::vector<platform::http::ClientResponse> answers(10);
  for (size_t i = 0; i < answers.size(); ++i)
    clients.emplace_back([&, i] {
      try {
        answers[i] = api.Do("GET", "/api/v1/domains", {}, *signedIn);
      } catch (const std::exception& e) {
        // A thrown error leaves status 0 and puts the message in the body, so the 500 check below
        // fails with that text shown.
        answers[i].Body = e.what();  // no answer at all (status 0)
      }
    });
  for (auto& c : clients) c.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.Status, 500) << a.Body;
    EXPECT_EQ(a.Body, R"({"error":"context deadline exceeded"})");
  }
  // Health still answers while PostgreSQL hangs, so it does not wait on the database.
  EXPECT_EQ(api.Do("GET", "/healthz").Status, 200);
  server.Resume();
  int status = 0;
  // Up to 50 tries, 100 ms apart, give the pool time to recover after Resume.
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = api.Do("GET", "/api/v1/domains", {}, *signedIn).Status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
}

// Blob files that never got their row are swept at start once they are
// older than ORVANE_QUARANTINE_ORPHAN_AGE; younger ones stay.
TEST_F(ApiTest, SweepsOldOrphanBlobFilesAtStart) {
  EmptyDatabase db;
  TempDir var("orvane-var");
  // The quarantine folder is created inside the temp var folder, which the server will see as
  // /var/lib/orvane.
  ASSERT_EQ(::mkdir((var / "quarantine").c_str(), 0750), 0);
  const std::string old = var / ("quarantine/" + std::string(64, 'a') + ".eml");
  const std::string young = var / ("quarantine/" + std::string(64, 'b') + ".eml");
  WriteFile(old, "left by a refused intake");
  WriteFile(young, "just written");
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  // Backdating by 3 h puts the old file past the 2 h orphan age, while the young file keeps its
  // current time.
  t.tv_sec -= 3 * 3600;
  // times[0] sets the access time and times[1] the modification time; flag 0 follows symlinks.
  timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);

  ApiServer api({.DBURL = db.DSN(),
                 .Paths = FixedPaths{}.Add("/var/lib/orvane", var.Path()),
                 .Env = {{"ORVANE_QUARANTINE_ORPHAN_AGE", "2h"}}});
  ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();
  // removed:1 shows that only the backdated file went; the young one is checked to remain.
  ASSERT_TRUE(api.Proc().WaitForStderr(
      R"("msg":"quarantine orphan sweep removed blob files without a row","removed":1)", 10s))
      << api.Proc().Stderr();
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(young));
}

TEST_F(ApiTest, SigtermLetsARunningRequestFinish) {
  ApiServer api("host=127.0.0.1 port=1 connect_timeout=2");
  ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();

  // A request whose body is still arriving when the signal comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is the part of Addr() after the colon.
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(api.Addr().substr(api.Addr().find(':') + 1))));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string body = R"({"admin_email":"x"})";
  std::string head = "POST /api/v1/setup/complete HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5);
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // The pause lets the server start reading the request before the signal arrives.
  std::this_thread::sleep_for(300ms);

  ASSERT_TRUE(api.Proc().Signal(SIGTERM));
  ASSERT_TRUE(api.Proc().WaitForStderr("shutdown signal received", 10s));
  // The remainder is sent only after shutdown has begun, so the request is still being read during
  // shutdown.
  std::this_thread::sleep_for(500ms);
  std::string rest = body.substr(5);
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));

  std::string answer;
  char buf[4096];
  // Reading continues until the server closes the connection (read returns 0) or an error occurs.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // rfind at position 0 tests only for a prefix; any answer shows the request was read to its end
  // and handled instead of being cut off.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;  // validation answer of the finished request

  auto st = api.Proc().Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Code, 0);
  EXPECT_NE(api.Proc().Stderr().find(R"("msg":"shutdown complete")"), std::string::npos);
}

TEST_F(ApiTest, BusyAddressIsAServerError) {
  ApiServer first("host=127.0.0.1 port=1 connect_timeout=2");
  ASSERT_TRUE(first.WaitReady());

  // The second instance is started directly with RunProgram because it must reuse the first
  // server's listen address and is expected to exit.
  ProcessSpec spec;
  spec.Argv = {BinaryPath("orvane-api")};
  spec.Env = {{"ORVANE_API_LISTEN", first.Addr()}, {"ORVANE_DB_URL", "host=127.0.0.1 port=1 connect_timeout=2"}};
  TempDir etc, var;
  // Fresh etc and var folders are bound so the second instance shares no files with the first.
  spec.Paths.Add("/etc/orvane", etc.Path()).Add("/var/lib/orvane", var.Path());
  auto r = RunProgram(std::move(spec), 30s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Exit code 1 together with the logged bind error below marks the busy address as a server
  // error.
  EXPECT_EQ(r->Status.Code, 1);
  EXPECT_NE(r->Stderr.find(R"("level":"ERROR","msg":"server error","error":"listen tcp )" + first.Addr() +
                           ": bind: address already in use\""),
            std::string::npos)
      << r->Stderr;
}

}  // namespace
}  // namespace orvane::testing
