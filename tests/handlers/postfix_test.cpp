// POST /api/v1/postfix/regenerate through the real engine and server, with
// recording stand-ins for postmap, postconf and sudo.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/handlers/postfix.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/json/value.hpp"
#include "tests/support/live_server.hpp"
#include "tests/services/postfix/testutil.hpp"
#include "tests/support/standins.hpp"

namespace orvane::handlers {
namespace {

namespace json = platform::json;
using orvane::postfixtest::MakeDomain;

class FakeMailConfigRepo : public mailconfig::Repo {
 public:
  mailconfig::Config Stored;
  std::string Err;

  Result<mailconfig::Config> Get(const Context&) override {
    if (!Err.empty()) return Fail(Error(Err));
    return Stored;
  }
  Result<mailconfig::Config> Update(const Context&, const mailconfig::Config& c) override {
    Stored = c;
    return Stored;
  }
};

class PostfixHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = tmp / "main.cf.values";
    // The store starts empty, so postconf -h prints nothing for any name and every main.cf value
    // counts as changed on the first regenerate.
    orvane::postfixtest::WriteFile(store, "");
    bin.Add("postmap");
    bin.Add("sudo");
    // Keeps "name=value" lines: -h prints the last value, -e adds one.
    bin.Add("postconf", {.Script = "store='" + store + "'\n" + R"(case "$1" in
  -h) v=$(grep "^$2=" "$store" | tail -n 1); [ -n "$v" ] && printf '%s\n' "${v#*=}"; exit 0 ;;
  -e) printf '%s\n' "$2" >> "$store" ;;
esac)"});

    // The fixture keeps the domain and config repos as shared pointers, so tests can call Set,
    // FailWith or Err on them after the handler is built and the handler sees the change.
    domains = std::make_shared<orvane::postfixtest::FakeDomainRepo>();
    config = std::make_shared<FakeMailConfigRepo>();
    // These two values give the first regenerate something to write: myhostname from Hostname, and
    // both TLS security levels from TLSMode.
    config->Stored.Hostname = "mx.example.org";
    config->Stored.TLSMode = "may";
    auto gen = std::make_shared<postfix::Generator>();
    gen->Dir = tmp / "postfix.d";
    gen->Repo = domains;
    handler = std::make_unique<PostfixHandler>(gen, config);
    // The handler registers on the /api/v1 sub-engine, so its route is /api/v1/postfix/regenerate.
    // It must be registered before Start so the route exists on the first request.
    auto api = engine.Sub("/api/v1");
    handler->Register(api);
    server = std::make_unique<orvane::testing::LiveServer>(engine);
    server->Start();
  }
  void TearDown() override {
    server->Stop();
  }

  // Sends a POST with no body and a 30-second deadline derived from ctx. A transport failure
  // throws with the client's text. Any HTTP status, 500 included, comes back as a normal response
  // for the test to check.
  http::ClientResponse post(const std::string& target) {
    http::ClientRequest r;
    r.Method = "POST";
    r.URL = "http://" + server->Addr() + target;
    auto res = http::Client().Do(Context::WithTimeout(ctx, std::chrono::seconds(30)), r);
    if (!res) throw std::runtime_error(res.error().Text());
    return *res;
  }
  // The generator's output folder, embedded verbatim as "dir" in the expected JSON.
  std::string dir() const { return tmp / "postfix.d"; }

  orvane::postfixtest::TempDir tmp;
  std::string store;
  orvane::testing::StandIns bin;
  std::shared_ptr<orvane::postfixtest::FakeDomainRepo> domains;
  std::shared_ptr<FakeMailConfigRepo> config;
  Context ctx = Context::Background();
  http::Engine engine;
  std::unique_ptr<PostfixHandler> handler;
  std::unique_ptr<orvane::testing::LiveServer> server;
};

TEST_F(PostfixHandlerTest, RegeneratesMapsAndMainCf) {
  domains->Set({MakeDomain("a.example", true, "smtp:[192.0.2.1]")});
  auto res = post("/api/v1/postfix/regenerate");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Header.Get("Content-Type"), "application/json; charset=utf-8");
  // Keys appear in alphabetical order. main_cf_changed lists the three names postconf -e wrote,
  // and touched lists the two map files rebuilt for a.example.
  EXPECT_EQ(res.Body, R"({"dir":")" + dir() +
                          R"(","main_cf_changed":["myhostname","smtp_tls_security_level",)"
                          R"("smtpd_tls_security_level"],"main_cf_reload":true,"reloaded":true,)"
                          R"("touched":["relay_domains","transport"]})");
  EXPECT_EQ(bin.CallsTo("sudo").size(), 2u);  // maps, then main.cf

  // Nothing changed since: both lists are null, nothing is reloaded.
  bin.Clear();
  res = post("/api/v1/postfix/regenerate");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"dir":")" + dir() +
                          R"(","main_cf_changed":null,"main_cf_reload":false,"reloaded":false,"touched":null})");
  EXPECT_TRUE(bin.CallsTo("sudo").empty());
  EXPECT_TRUE(bin.CallsTo("postmap").empty());
}

// The domain listing fails, so the maps are never generated. The handler answers 500 with the text
// prefixed by "list domains: ", and main.cf is never reached.
TEST_F(PostfixHandlerTest, GenerateFailureAnswers500) {
  domains->FailWith("connection refused");
  auto res = post("/api/v1/postfix/regenerate");
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body, R"({"error":"list domains: connection refused"})");
  EXPECT_TRUE(bin.CallsTo("postconf").empty());
}

TEST_F(PostfixHandlerTest, PostmapFailureAnswers500WithItsText) {
  bin.Add("postmap", {.ExitCode = 1, .Stderr = "postmap: fatal: <bad> & worse\n"});
  domains->Set({MakeDomain("a.example", true)});
  auto res = post("/api/v1/postfix/regenerate");
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body, R"({"error":"postmap )" + dir() +
                          R"x(/transport: exit status 1 (postmap: fatal: \u003cbad\u003e \u0026 worse)"})x");
}

// Two ways for the main.cf step to fail. In both, the maps are still rebuilt and reloaded, the
// main.cf fields read null and false, the answer stays 200, and exactly one WARN line records the
// cause.
TEST_F(PostfixHandlerTest, MainCfProblemsAreLoggedAndReportedAsNothing) {
  struct Case {
    const char* name;
    bool readFails;
    const char* wantMsg;
    const char* wantError;
  };
  const Case cases[] = {
      {"mail_config unreadable", true, "postfix regenerate: mail_config read failed", "no rows in result set"},
      {"postconf fails", false, "postfix regenerate: main.cf apply failed",
       "postconf set smtp_tls_security_level: exit status 1 (postconf: fatal: cannot write main.cf)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The first letter of each case name gives a different domain (m.example, then p.example). The
    // maps therefore change on every pass, so the second pass also reports reloaded true with two
    // touched files.
    domains->Set({MakeDomain(std::string(tc.name[0] == 'm' ? "m" : "p") + ".example", true)});
    // Cleared for the second case, so the config read succeeds and the failure comes from postconf
    // instead.
    config->Err = tc.readFails ? "no rows in result set" : "";
    // myhostname is written, then the next write fails: still reported as null.
    bin.Add("postconf", {.Script = R"(case "$1" in
  -e) case "$2" in smtp_tls_*) echo 'postconf: fatal: cannot write main.cf' >&2; exit 1 ;; esac ;;
esac)"});
    // Created inside the loop, so Lines holds only this request's log output.
    orvane::postfixtest::LogCapture logs;
    auto res = post("/api/v1/postfix/regenerate");
    EXPECT_EQ(res.Status, 200);
    auto v = json::Parse(res.Body);
    ASSERT_TRUE(v) << res.Body;
    EXPECT_TRUE(v->Find("main_cf_changed")->IsNull()) << res.Body;
    EXPECT_FALSE(v->Find("main_cf_reload")->AsBool()) << res.Body;
    EXPECT_TRUE(v->Find("reloaded")->AsBool()) << res.Body;
    EXPECT_EQ(v->Find("touched")->Items().size(), 2u) << res.Body;

    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    auto rec = json::Parse(lines[0]);
    ASSERT_TRUE(rec) << lines[0];
    EXPECT_EQ(rec->Find("level")->AsString(), "WARN");
    EXPECT_EQ(rec->Find("msg")->AsString(), tc.wantMsg);
    EXPECT_EQ(rec->Find("error")->AsString(), tc.wantError);
  }
}

// Calls Regenerate directly with a null mail-config repo, without going through the server. The
// fresh folder "other" makes both maps new, so reloaded is true and main.cf is skipped entirely.
TEST_F(PostfixHandlerTest, WithoutMailConfigRepoOnlyMapsAreRegenerated) {
  auto gen = std::make_shared<postfix::Generator>();
  gen->Dir = tmp / "other";
  gen->Repo = domains;
  PostfixHandler h(gen, nullptr);
  http::Request req("POST", "/api/v1/postfix/regenerate");
  auto res = h.Regenerate(req);
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"dir":")" + gen->Dir +
                          R"(","main_cf_changed":null,"main_cf_reload":false,"reloaded":true,)"
                          R"("touched":["relay_domains","transport"]})");
  // postconf is not called at all when there is no config repo.
  EXPECT_TRUE(bin.CallsTo("postconf").empty());
}

}  // namespace
}  // namespace orvane::handlers
