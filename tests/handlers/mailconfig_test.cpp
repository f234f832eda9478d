// GET and PUT /api/v1/mail-config through a real server, database and audit
// log, with recording stand-ins for the Postfix and Rspamd apply steps.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/handlers/mailconfig.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "internal/services/postfix/generator.hpp"
#include "tests/support/live_server.hpp"
#include "tests/services/mailconfig/expected.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
using orvane::testing::kSeededConfigJSON;
using orvane::testing::kZeroConfigJSON;
using orvane::testing::maskUpdatedAt;

// One apply step as the handler sees it: records the records it got and
// answers as told.
struct FakeApply {
  // Guards `got`, because the handler calls the apply step on the live server's thread.
  std::mutex mu;
  std::vector<mailconfig::Config> got;
  // By default the step succeeds and reports nothing changed and no reload.
  Result<MailConfigApplied> answer = MailConfigApplied{};

  // The callable captures `this`. The fixture declares both fakes before `handler`, so they
  // outlive the handler that holds the callable.
  MailConfigApply fn() {
    return [this](const Context&, const mailconfig::Config& cfg) -> Result<MailConfigApplied> {
      std::lock_guard lock(mu);
      got.push_back(cfg);
      return answer;
    };
  }
};

class MailConfigHandlerTest : public ::testing::Test {
 protected:
  // When `withRspamd` is false an empty `MailConfigApply` is passed, so the handler runs without
  // an Rspamd step. The server starts only after the routes are registered.
  void start(bool withRspamd) {
    handler = std::make_unique<MailConfigHandler>(mailconfig::New(db.Pool()), audit::New(db.Pool()), postfix.fn(),
                                                  withRspamd ? rspamd.fn() : MailConfigApply{});
    auto api = engine.Sub("/api/v1");
    handler->Register(api);
    server = std::make_unique<orvane::testing::LiveServer>(engine);
    server->Start();
  }
  // A test that fails before `start` leaves `server` null.
  void TearDown() override {
    if (!server) return;
    server->Stop();
  }

  // The `X-Actor` value is what the audit row records as actor.
  http::ClientResponse call(const std::string& method, const std::string& body = "") {
    return server->Call(ctx, method, "/api/v1/mail-config", body, {{"X-Actor", "admin@example.org"}});
  }
  // Throws on a query error, so a broken query fails the test instead of yielding an empty row.
  database::Row row(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->QueryRow(ctx, sql, args);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }

  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  FakeApply postfix, rspamd;
  http::Engine engine;
  std::unique_ptr<MailConfigHandler> handler;
  std::unique_ptr<orvane::testing::LiveServer> server;
};

// The `updated_at` mask lets the seeded row be compared as a fixed string.
TEST_F(MailConfigHandlerTest, GetAnswersTheSeededRow) {
  start(false);
  auto res = call("GET");
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(res.Header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(maskUpdatedAt(res.Body), kSeededConfigJSON);
}

// `updated_at` is set to an old time first so the test can prove the PUT writes a new one. An
// empty object stores zero values for every field instead of merging into the seeded row.
TEST_F(MailConfigHandlerTest, PutEmptyObjectStoresZeroValues) {
  start(false);
  ASSERT_TRUE(db.Pool()->Exec(ctx, "UPDATE mail_config SET updated_at = '2020-01-01T00:00:00Z'"));
  auto res = call("PUT", "{}");
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(maskUpdatedAt(res.Body), R"({"config":)" + kZeroConfigJSON +
                                         R"(,"postfix_changed":null,"postfix_reload":false,)"
                                         R"("rspamd_changed":null,"rspamd_reload":false})");
  EXPECT_EQ(res.Body.find("2020-01-01"), std::string::npos);  // a new updated_at
  auto stored = call("GET");
  EXPECT_EQ(maskUpdatedAt(stored.Body), kZeroConfigJSON);
  // The apply step got the stored record.
  ASSERT_EQ(postfix.got.size(), 1u);
  // Compared unmasked, so the apply step got the very record that was stored, `updated_at`
  // included.
  EXPECT_EQ(platform::json::Encode(postfix.got[0]), stored.Body);
}

// What the two apply steps report is copied into the answer in order, including the reload flags.
// One audit row records the whole answer as its detail.
TEST_F(MailConfigHandlerTest, PutAnswersWhatTheApplyStepsChangedAndAudits) {
  postfix.answer = MailConfigApplied{{"message_size_limit", "myhostname"}, true};
  rspamd.answer = MailConfigApplied{{"actions.conf", "greylist.conf"}, false};
  start(true);
  auto res = call("PUT", R"({"hostname": "gw.example.org", "active": true, "message_size_limit": 1048576})");
  ASSERT_EQ(res.Status, 200) << res.Body;
  // Only the tail is compared exactly, because the `config` part carries a fresh `updated_at`.
  const std::string tail = R"(,"postfix_changed":["message_size_limit","myhostname"],"postfix_reload":true,)"
                           R"("rspamd_changed":["actions.conf","greylist.conf"],"rspamd_reload":false})";
  ASSERT_GE(res.Body.size(), tail.size());
  EXPECT_EQ(res.Body.substr(res.Body.size() - tail.size()), tail);
  // An `rfind` at position 0 is a prefix test: the answer must begin with the submitted hostname.
  EXPECT_EQ(res.Body.rfind(R"({"config":{"hostname":"gw.example.org",)", 0), 0u) << res.Body;
  ASSERT_EQ(postfix.got.size(), 1u);
  ASSERT_EQ(rspamd.got.size(), 1u);
  EXPECT_EQ(rspamd.got[0].Hostname, "gw.example.org");
  EXPECT_EQ(rspamd.got[0].MessageSizeLimit, 1048576);
  EXPECT_TRUE(rspamd.got[0].Active);

  // `detail = $1::jsonb` compares JSON values rather than text. `count(*) OVER ()` adds the total
  // row count, so one query proves exactly one audit row.
  auto a = row("SELECT actor, action, subject, detail = $1::jsonb, count(*) OVER () FROM audit_log", {res.Body});
  EXPECT_EQ(a.Text(0), "admin@example.org");
  EXPECT_EQ(a.Text(1), "mail_config.update");
  EXPECT_EQ(a.Text(2), "global");
  EXPECT_TRUE(a.Bool(3));
  EXPECT_EQ(a.Int64(4), 1);
}

// A failing apply step does not fail the PUT. The record is stored, the answer reports no change
// and no reload, and each failure is logged as a WARN with the step's error text, main.cf first
// and then Rspamd.
TEST_F(MailConfigHandlerTest, FailedApplyIsLoggedAndReportedAsNothingChanged) {
  postfix.answer = std::unexpected(Error("postconf get myhostname: exit status 1 (boom)"));
  rspamd.answer = std::unexpected(Error("write /etc/rspamd/local.d/actions.conf: permission denied"));
  std::mutex mu;
  std::vector<std::string> lines;
  // Log lines are taken under a mutex because the server thread writes them.
  platform::log::SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  start(true);
  auto res = call("PUT", R"({"hostname": "gw.example.org"})");
  // Output is reset before any `ASSERT` can return early, so the logger is never left writing into
  // these locals.
  platform::log::ResetOutput();
  ASSERT_EQ(res.Status, 200) << res.Body;
  const std::string tail = R"(,"postfix_changed":null,"postfix_reload":false,)"
                           R"("rspamd_changed":null,"rspamd_reload":false})";
  EXPECT_EQ(res.Body.substr(res.Body.size() - tail.size()), tail);
  EXPECT_EQ(row("SELECT hostname FROM mail_config").Text(0), "gw.example.org");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"WARN","msg":"mail_config apply: main.cf failed",)"
                          R"j("error":"postconf get myhostname: exit status 1 (boom)")j"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("level":"WARN","msg":"mail_config apply: rspamd failed",)"
                          R"("error":"write /etc/rspamd/local.d/actions.conf: permission denied")"),
            std::string::npos)
      << lines[1];
}

// Type mismatches and truncated JSON are answered 400 with the decoder's message. The seeded row,
// both apply steps and the audit log stay untouched.
TEST_F(MailConfigHandlerTest, WrongTypesAnswer400AndChangeNothing) {
  start(true);
  struct Case {
    std::string body, answer;
  };
  const std::vector<Case> cases = {
      {R"({"smtp_port": "25"})", R"({"error":"json: cannot unmarshal string into field Config.smtp_port of type int64"})"},
      {R"({"hostname": false})", R"({"error":"json: cannot unmarshal bool into field Config.hostname of type string"})"},
      {R"({"active": 1})", R"({"error":"json: cannot unmarshal number into field Config.active of type bool"})"},
      {R"([])", R"({"error":"json: cannot unmarshal array into value of type Config"})"},
      {R"({"hostname": )", R"({"error":"unexpected end of JSON input"})"},
  };
  for (const auto& c : cases) {
    auto res = call("PUT", c.body);
    EXPECT_EQ(res.Status, 400) << c.body;
    EXPECT_EQ(res.Body, c.answer) << c.body;
  }
  EXPECT_EQ(maskUpdatedAt(call("GET").Body), kSeededConfigJSON);
  EXPECT_TRUE(postfix.got.empty());
  EXPECT_TRUE(rspamd.got.empty());
  EXPECT_EQ(row("SELECT count(*) FROM audit_log").Int64(0), 0);
}

// A main.cf value that could end its line (or, for tls_min_version, add
// items to a protocol list) is refused with 400 naming the field; nothing
// is stored, applied or audited. Free-text fields keep their line breaks.
TEST_F(MailConfigHandlerTest, ValuesThatWouldBreakMainCfAnswer400) {
  start(true);
  struct Case {
    std::string key, value, reason;
  };
  // The two refusal reasons: any control character in a main.cf value, or more than one protocol
  // in `tls_min_version`.
  const std::string ctrl = "must not contain control characters";
  const std::string proto = "must be one protocol name, such as TLSv1.2";
  // JSON string contents.
  const std::vector<Case> cases = {
      {"hostname", R"(mx.example\nrelayhost = [evil.example])", ctrl},
      {"hostname", R"(mx.example\rrelayhost = [evil.example])", ctrl},
      {"hostname", R"(mx.example\u0000)", ctrl},
      {"listen_address", R"(127.0.0.1\n)", ctrl},
      {"my_networks", R"(10.0.0.0/8\u001b)", ctrl},
      {"my_networks", R"(10.0.0.0/8,\t0.0.0.0/0)", ctrl},
      {"tls_cert_path", R"(/etc/ssl/gw.pem\u007f)", ctrl},
      {"tls_key_path", R"(/etc/ssl/gw.key\r\nsmtpd_tls_loglevel = 4)", ctrl},
      {"tls_min_version", R"(TLSv1.2\n)", ctrl},
      {"tls_min_version", "TLSv1.2 SSLv2", proto},
      {"tls_min_version", "TLSv1.2,SSLv2", proto},
      {"tls_min_version", "TLSv1.2:SSLv2", proto},
  };
  for (const auto& c : cases) {
    // The value goes into the JSON text unescaped, so sequences such as \n in the table are JSON
    // escapes that decode to real control characters. For example, "mx.example\nrelayhost =
    // [evil.example]" decodes to two lines.
    auto res = call("PUT", R"({"hostname": "mx.example", ")" + c.key + R"(": ")" + c.value + R"("})");
    EXPECT_EQ(res.Status, 400) << c.key << " " << c.value;
    EXPECT_EQ(res.Body, R"({"error":"invalid mail config: )" + c.key + " " + c.reason + R"("})")
        << c.key << " " << c.value;
  }
  // After every refusal the stored row still matches the seed.
  EXPECT_EQ(maskUpdatedAt(call("GET").Body), kSeededConfigJSON);
  EXPECT_TRUE(postfix.got.empty());
  EXPECT_TRUE(rspamd.got.empty());
  EXPECT_EQ(row("SELECT count(*) FROM audit_log").Int64(0), 0);

  // Lists keep their blanks; text that never reaches main.cf keeps its
  // line breaks.
  auto res = call("PUT", R"({"listen_address": "127.0.0.1, ::1", "my_networks": "10.0.0.0/8 192.168.0.0/16",)"
                         R"( "tls_cert_path": "/etc/ssl/my certs/gw.pem", "disclaimer_html": "<p>a</p>\n<p>b</p>"})");
  // Blanks and commas inside lists and paths are accepted, and the HTML disclaimer keeps its
  // newline all the way to the Postfix apply step.
  EXPECT_EQ(res.Status, 200) << res.Body;
  ASSERT_EQ(postfix.got.size(), 1u);
  EXPECT_EQ(postfix.got[0].DisclaimerHTML, "<p>a</p>\n<p>b</p>");
}

// `id`, `digest_last_sent` and `updated_at` in a PUT body are ignored: the row keeps id 1 and its
// stored digest time, and gets a fresh `updated_at`.
TEST_F(MailConfigHandlerTest, ReadOnlyKeysInTheBodyAreIgnored) {
  start(false);
  ASSERT_TRUE(db.Pool()->Exec(ctx, "UPDATE mail_config SET digest_last_sent = '2025-02-03T04:05:06Z'"));
  auto res = call("PUT", R"({"id": 7, "hostname": "h.example", "digest_last_sent": "2001-01-01T00:00:00Z",)"
                         R"( "updated_at": "2001-01-01T00:00:00Z"})");
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_NE(res.Body.find(R"("digest_last_sent":"2025-02-03T04:05:06Z")"), std::string::npos) << res.Body;
  EXPECT_EQ(res.Body.find("2001-01-01"), std::string::npos) << res.Body;
  auto r = row("SELECT id, digest_last_sent = '2025-02-03T04:05:06Z', updated_at > '2001-01-02' FROM mail_config");
  EXPECT_EQ(r.Int64(0), 1);
  EXPECT_TRUE(r.Bool(1));
  EXPECT_TRUE(r.Bool(2));
}

// With the single row deleted, GET and PUT both answer 500 with the database's message. PUT does
// not insert a new row, apply anything or write an audit row.
TEST_F(MailConfigHandlerTest, DatabaseErrorsAnswer500WithoutSideEffects) {
  start(true);
  ASSERT_TRUE(db.Pool()->Exec(ctx, "DELETE FROM mail_config"));
  for (const char* method : {"GET", "PUT"}) {
    auto res = call(method, "{}");
    EXPECT_EQ(res.Status, 500) << method;
    EXPECT_EQ(res.Body, R"({"error":"no rows in result set"})") << method;
  }
  EXPECT_TRUE(postfix.got.empty());
  EXPECT_TRUE(rspamd.got.empty());
  EXPECT_EQ(row("SELECT count(*) FROM audit_log").Int64(0), 0);
}

// `Register` uses none of the handler's dependencies, so null ones are enough to list its routes,
// GET first and then PUT.
TEST(MailConfigHandlerRoutes, RegistersGetAndPut) {
  http::Engine engine;
  MailConfigHandler h(nullptr, nullptr, nullptr);
  auto api = engine.Sub("/api/v1");
  h.Register(api);
  auto routes = engine.Routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].Method + " " + routes[0].Pattern, "GET /api/v1/mail-config");
  EXPECT_EQ(routes[1].Method + " " + routes[1].Pattern, "PUT /api/v1/mail-config");
}

// Calls `Update` directly, without a server, and with no audit log and no apply steps. The answer
// still carries null change lists and no reload.
TEST(MailConfigHandlerOptional, WorksWithoutAuditAndGenerators) {
  orvane::testing::TestDatabase db;
  MailConfigHandler h(mailconfig::New(db.Pool()), nullptr, nullptr);
  http::Request req("PUT", "/api/v1/mail-config");
  req.SetBody(R"({"hostname":"solo.example"})");
  auto res = h.Update(req);
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_NE(res.Body.find(R"("postfix_changed":null,"postfix_reload":false,"rspamd_changed":null)"), std::string::npos);
}

// `PostfixApplyMainCf` adapts a generator into a `MailConfigApply`. A zero-value record yields no
// parameter, so nothing runs and the result is success with nothing changed. A hostname makes it
// run postconf, whose failure comes back as the error.
TEST(PostfixApplyMainCfAdapter, PassesResultsAndErrors) {
  auto gen = std::make_shared<postfix::Generator>();
  gen->PostmapBinary = "/nonexistent/orvane-test/postmap";  // so postconf is missing too
  // Keeps the adapter from attempting a reload.
  gen->ReloadOnWrite = false;
  auto apply = PostfixApplyMainCf(gen);
  Context ctx = Context::Background();

  // A record of zero values produces no parameter: nothing to run.
  auto none = apply(ctx, mailconfig::Config{});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Changed.empty());
  EXPECT_FALSE(none->Reload);

  mailconfig::Config cfg;
  cfg.Hostname = "gw.example.org";
  auto failed = apply(ctx, cfg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().rfind("postconf get myhostname: ", 0), 0u) << failed.error().Text();
}

}  // namespace
}  // namespace orvane::handlers
