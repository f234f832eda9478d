// The /api/v1/mail/sender-filters and /api/v1/mail/content-filters
// endpoints through a real server, database and audit log, with the Rspamd
// generator writing into a temporary folder and a recording stand-in for sudo.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/handlers/mailfilters.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/domains/repo.hpp"
#include "internal/services/mailfilters/filters.hpp"
#include "internal/services/rspamd/generator.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class MailFiltersHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin.Add("sudo");
    auto gen = std::make_shared<rspamd::Generator>();
    gen->Dir = tmp / "local.d";
    gen->MapDir = tmp / "maps";
    gen->LuaDir = tmp / "lua.local.d";
    // The domains repository on the same pool lets domain-scoped content filters resolve the
    // domain's name for the Lua guard.
    gen->Domains = domains::New(db.Pool());
    // Only `Dir` is created. The map and Lua folders are left for the apply step to create, which
    // the no-generator test relies on.
    std::filesystem::create_directories(gen->Dir);
    generator = gen;
    start(generator);
  }
  void TearDown() override {
    if (server) server->Stop();
    platform::log::ResetOutput();
  }
  // The old server is stopped and dropped before the engine it serves is replaced.
  void start(std::shared_ptr<const rspamd::Generator> gen) {
    if (server) server->Stop();
    server.reset();
    handler = std::make_unique<MailFiltersHandler>(mailfilters::New(db.Pool()), audit::New(db.Pool()), gen);
    engine = std::make_unique<http::Engine>();
    auto api = engine->Sub("/api/v1");
    handler->Register(api);
    server = std::make_unique<orvane::testing::LiveServer>(*engine);
    server->Start();
  }

  // `Content-Type` is only set when there is a body. The `X-Actor` value becomes the audit actor.
  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return server->Call(ctx, method, target, body,
                        {{"Content-Type", body.empty() ? "" : "application/json"}, {"X-Actor", "admin@example.org"}});
  }
  database::Row row(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->QueryRow(ctx, sql, args);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }
  int64_t count(std::string_view sql) { return row(sql).Int64(0); }
  // Requires the answer to begin with {"id":N, and throws with the body otherwise. For example,
  // {"id":12,"list_type":... gives 12.
  static int64_t idOf(const std::string& body) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex(R"re(^\{"id":(\d+),)re"))) throw std::runtime_error(body);
    return std::stoll(m[1]);
  }
  // Replaces every id and every `created_at`/`updated_at` UTC timestamp, with up to nine fraction
  // digits, by "@", so whole answers can be compared as literals.
  static std::string masked(std::string body) {
    body = std::regex_replace(body, std::regex(R"re("id":\d+)re"), R"("id":@)");
    return std::regex_replace(
        body, std::regex(R"re("(created_at|updated_at)":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z")re"),
        R"("$1":"@")");
  }
  // Joins each recorded sudo call's arguments with single spaces, e.g. "-n systemctl restart
  // rspamd.service".
  Strings sudoCalls() const {
    Strings out;
    for (const auto& c : bin.CallsTo("sudo")) {
      std::string line;
      for (const auto& a : c.Args) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
    }
    return out;
  }
  std::string mapFile(const std::string& name) const { return orvane::testing::ReadFile(tmp / ("maps/" + name)); }
  std::string luaFile() const { return orvane::testing::ReadFile(tmp / "lua.local.d/orvane_content_filters.lua"); }

  Context ctx = Context::Background();
  orvane::testing::TempDir tmp{"orvane-filters-handler"};
  orvane::testing::StandIns bin;
  orvane::testing::TestDatabase db;
  std::shared_ptr<const rspamd::Generator> generator;
  std::unique_ptr<http::Engine> engine;
  std::unique_ptr<MailFiltersHandler> handler;
  std::unique_ptr<orvane::testing::LiveServer> server;
};

TEST_F(MailFiltersHandlerTest, SenderCreateStoresAuditsAndApplies) {
  auto res = call("POST", "/api/v1/mail/sender-filters",
                  R"({"id": 999, "list_type": "blacklist", "match_type": "sender", "value": "  Spam@Bad.Example ",)"
                  R"( "description": "<b>", "active": true, "unknown": 1})");
  ASSERT_EQ(res.Status, 201) << res.Body;
  EXPECT_EQ(masked(res.Body),
            R"({"id":@,"list_type":"blacklist","match_type":"sender","value":"Spam@Bad.Example","action":"reject",)"
            R"("description":"\u003cb\u003e","active":true,"created_at":"@","updated_at":"@"})");
  // The server assigned its own id instead of taking 999 from the body.
  EXPECT_NE(idOf(res.Body), 999);

  auto a = row("SELECT actor, action, subject, detail = $1::jsonb FROM audit_log", {res.Body});
  EXPECT_EQ(a.Text(0), "admin@example.org");
  EXPECT_EQ(a.Text(1), "mail_sender_filter.create");
  EXPECT_EQ(a.Text(2), "Spam@Bad.Example");
  EXPECT_TRUE(a.Bool(3));

  // The whole rule set went to Rspamd before the answer.
  EXPECT_NE(mapFile("sender_blacklist.map").find("\nSpam@Bad.Example  # global action=reject\n"), std::string::npos);
  // The first apply also creates the scoped-sender Lua file, which needs a restart.
  EXPECT_EQ(sudoCalls(), Strings{"-n systemctl restart rspamd.service"});

  auto list = call("GET", "/api/v1/mail/sender-filters");
  EXPECT_EQ(list.Status, 200);
  EXPECT_EQ(list.Body, R"({"filters":[)" + res.Body + "]}");
}

// Empty tables give an empty array, never null.
TEST_F(MailFiltersHandlerTest, ListsAreNeverNull) {
  EXPECT_EQ(call("GET", "/api/v1/mail/sender-filters").Body, R"({"filters":[]})");
  EXPECT_EQ(call("GET", "/api/v1/mail/content-filters").Body, R"({"filters":[]})");
}

TEST_F(MailFiltersHandlerTest, CreateFailuresChangeNothing) {
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"sender", R"({"list_type": "whitelist", "match_type": "ip", "value": "10.0.0.0/33"})", 400,
       R"({"error":"invalid filter: ip must be an IPv4/IPv6 address or CIDR"})"},
      {"sender", R"({"list_type": "whitelist", "match_type": "sender", "value": "a@b.example", "action": "drop"})",
       400, R"({"error":"invalid filter: invalid action \"drop\""})"},
      {"sender", R"({"list_type": "whitelist", "match_type": "sender", "value": "a@b.example", "domain_id": 424242})",
       500, ""},  // the database's foreign-key message
      {"sender", R"({"active": "yes"})", 400,
       R"({"error":"json: cannot unmarshal string into field SenderFilter.active of type bool"})"},
      {"sender", "", 400, R"({"error":"unexpected end of JSON input"})"},
      {"content", R"({"scope": "global", "filter_type": "body_keyword", "match_mode": "regex", "pattern": "(x"})",
       400, R"({"error":"invalid filter: invalid regex: missing ): (x"})"},
      {"content", R"({"scope": "domain", "filter_type": "body_keyword", "pattern": "x"})", 400,
       R"({"error":"invalid filter: scope=domain requires domain_id"})"},
      {"content", R"({"scope": "global", "filter_type": "body_keyword", "pattern": "x", "priority": "high"})", 400,
       R"({"error":"json: cannot unmarshal string into field ContentFilter.priority of type int"})"},
  };
  for (const auto& c : cases) {
    auto res = call("POST", "/api/v1/mail/" + c.path + "-filters", c.body);
    EXPECT_EQ(res.Status, c.status) << c.body;
    // An empty expected answer marks the foreign-key case, whose text comes from the database.
    if (c.answer.empty()) {
      EXPECT_NE(res.Body.find("foreign key"), std::string::npos) << res.Body;
    } else {
      EXPECT_EQ(res.Body, c.answer) << c.body;
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM mail_sender_filters"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM mail_content_filters"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);
  EXPECT_TRUE(bin.Calls().empty());
}

// A missing `active` key stores `false`, and an inactive rule is not written to the map.
TEST_F(MailFiltersHandlerTest, ActiveAbsentStoresAnInactiveRule) {
  auto res = call("POST", "/api/v1/mail/sender-filters",
                  R"({"list_type": "whitelist", "match_type": "sender_domain", "value": "friends.example"})");
  ASSERT_EQ(res.Status, 201) << res.Body;
  EXPECT_NE(res.Body.find(R"("active":false)"), std::string::npos);
  EXPECT_EQ(mapFile("sender_domain_whitelist.map").find("friends.example"), std::string::npos);
}

// The id in the path wins over the one in the body. The update moves the entry from the sender
// whitelist map to the IP blacklist map and only needs a reload.
TEST_F(MailFiltersHandlerTest, SenderUpdateAndDelete) {
  auto created = call("POST", "/api/v1/mail/sender-filters",
                      R"({"list_type": "whitelist", "match_type": "sender", "value": "a@b.example", "active": true})");
  ASSERT_EQ(created.Status, 201);
  const std::string id = std::to_string(idOf(created.Body));
  // Clears the recorded calls so only those caused by the update are counted.
  bin.Clear();

  // The body's id is ignored; the path's counts.
  auto upd = call("PUT", "/api/v1/mail/sender-filters/" + id,
                  R"({"id": 1234, "list_type": "blacklist", "match_type": "ip", "value": "192.0.2.0/24",)"
                  R"( "action": "tag", "active": true})");
  ASSERT_EQ(upd.Status, 200) << upd.Body;
  EXPECT_EQ(idOf(upd.Body), std::stoll(id));
  EXPECT_NE(upd.Body.find(R"("value":"192.0.2.0/24","action":"tag")"), std::string::npos) << upd.Body;
  auto a = row("SELECT subject, detail = $1::jsonb FROM audit_log WHERE action = 'mail_sender_filter.update'",
               {upd.Body});
  EXPECT_EQ(a.Text(0), "192.0.2.0/24");
  EXPECT_TRUE(a.Bool(1));
  EXPECT_NE(mapFile("ip_blacklist.map").find("192.0.2.0/24  # global action=tag"), std::string::npos);
  EXPECT_EQ(mapFile("sender_whitelist.map").find("a@b.example"), std::string::npos);
  EXPECT_EQ(sudoCalls(), Strings{"-n systemctl reload rspamd.service"});

  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const std::string valid = R"({"list_type": "whitelist", "match_type": "sender", "value": "x@y.example"})";
  // A malformed id gets 400. A well-formed id with no row, including 0 and negatives, gets 404. An
  // invalid body is refused before the row is looked up.
  const std::vector<Case> cases = {
      {"PUT", "/api/v1/mail/sender-filters/abc", valid, 400, R"({"error":"invalid id"})"},
      {"PUT", "/api/v1/mail/sender-filters/999999", valid, 404, R"({"error":"filter not found"})"},
      {"PUT", "/api/v1/mail/sender-filters/0", valid, 404, R"({"error":"filter not found"})"},
      {"PUT", "/api/v1/mail/sender-filters/-5", valid, 404, R"({"error":"filter not found"})"},
      // Validation wins over a missing id.
      {"PUT", "/api/v1/mail/sender-filters/999999", R"({"list_type": "x", "match_type": "sender", "value": "v"})",
       400, R"({"error":"invalid filter: list_type must be whitelist or blacklist"})"},
      {"PUT", "/api/v1/mail/sender-filters/" + id, "[1]", 400,
       R"({"error":"json: cannot unmarshal array into value of type SenderFilter"})"},
      {"DELETE", "/api/v1/mail/sender-filters/1x", "", 400, R"({"error":"invalid id"})"},
      {"DELETE", "/api/v1/mail/sender-filters/999999", "", 404, R"({"error":"filter not found"})"},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.target, c.body);
    EXPECT_EQ(res.Status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.Body, c.answer) << c.method << " " << c.target;
  }
  // Two audit rows, create and update. None of the failed requests added an audit row or a sudo
  // call.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 2);
  EXPECT_EQ(sudoCalls().size(), 1u);

  // Delete answers 204 with an empty body. Its audit row's subject is the id and its detail is
  // {"id": N} in the database's JSON text form. A second delete finds nothing and gets 404.
  auto del = call("DELETE", "/api/v1/mail/sender-filters/" + id);
  EXPECT_EQ(del.Status, 204);
  EXPECT_EQ(del.Body, "");
  auto d = row("SELECT actor, subject, detail::text FROM audit_log WHERE action = 'mail_sender_filter.delete'");
  EXPECT_EQ(d.Text(0), "admin@example.org");
  EXPECT_EQ(d.Text(1), id);
  EXPECT_EQ(d.Text(2), R"({"id": )" + id + "}");
  EXPECT_EQ(mapFile("ip_blacklist.map").find("192.0.2.0/24"), std::string::npos);
  EXPECT_EQ(call("DELETE", "/api/v1/mail/sender-filters/" + id).Status, 404);
}

// For content filters, `user_email` is dropped and the pattern trimmed. The defaults are contains,
// quarantine and priority 100. The Lua file names the rule after its id and guards it by the
// domain's name.
TEST_F(MailFiltersHandlerTest, ContentCreateUpdateDeleteApplyTheLuaFile) {
  auto dom = row("INSERT INTO domains (name) VALUES ('example.net') RETURNING id").Int64(0);
  auto res = call("POST", "/api/v1/mail/content-filters",
                  R"({"scope": "domain", "domain_id": )" + std::to_string(dom) +
                      R"(, "user_email": "dropped@example.net", "filter_type": "subject_keyword", "pattern": " Sale ",)"
                      R"( "active": true})");
  ASSERT_EQ(res.Status, 201) << res.Body;
  EXPECT_EQ(masked(res.Body),
            R"({"id":@,"scope":"domain","domain_id":)" + std::to_string(dom) +
                R"(,"filter_type":"subject_keyword","match_mode":"contains","pattern":"Sale","action":"quarantine",)"
                R"("priority":100,"active":true,"created_at":"@","updated_at":"@"})");
  const std::string id = std::to_string(idOf(res.Body));
  auto a = row("SELECT subject, detail = $1::jsonb FROM audit_log WHERE action = 'mail_content_filter.create'",
               {res.Body});
  EXPECT_EQ(a.Text(0), "Sale");
  EXPECT_TRUE(a.Bool(1));
  // The domain guard carries the domain's name.
  EXPECT_NE(luaFile().find("name = \"ORVANE_CONTENT_" + id + "\""), std::string::npos);
  EXPECT_NE(luaFile().find("~= \"example.net\" then return false end"), std::string::npos);
  EXPECT_EQ(sudoCalls(), Strings{"-n systemctl restart rspamd.service"});
  bin.Clear();

  // Moving to global scope drops `domain_id` from the answer, and a negative priority is accepted.
  // Afterwards the Lua file holds no rule, and because the file changed a restart follows.
  auto upd = call("PUT", "/api/v1/mail/content-filters/" + id,
                  R"({"scope": "global", "filter_type": "attachment_name", "pattern": ".exe", "action": "reject",)"
                  R"( "priority": -1, "active": true})");
  ASSERT_EQ(upd.Status, 200) << upd.Body;
  EXPECT_EQ(upd.Body.find("domain_id"), std::string::npos);
  EXPECT_NE(upd.Body.find(R"("priority":-1)"), std::string::npos);
  EXPECT_EQ(row("SELECT subject FROM audit_log WHERE action = 'mail_content_filter.update'").Text(0), ".exe");
  EXPECT_NE(luaFile().find("-- No active content filters.\nreturn nil\n"), std::string::npos);
  EXPECT_EQ(sudoCalls(), Strings{"-n systemctl restart rspamd.service"});

  EXPECT_EQ(call("PUT", "/api/v1/mail/content-filters/x", "{}").Body, R"({"error":"invalid id"})");
  auto missing = call("PUT", "/api/v1/mail/content-filters/999999",
                      R"({"scope": "global", "filter_type": "sender", "pattern": "a@b"})");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, R"({"error":"filter not found"})");

  bin.Clear();
  auto del = call("DELETE", "/api/v1/mail/content-filters/" + id);
  EXPECT_EQ(del.Status, 204);
  auto d = row("SELECT subject, detail::text FROM audit_log WHERE action = 'mail_content_filter.delete'");
  EXPECT_EQ(d.Text(0), id);
  EXPECT_EQ(d.Text(1), R"({"id": )" + id + "}");
  // Delete leaves the Lua file as it was, so no restart is requested.
  EXPECT_TRUE(sudoCalls().empty());  // the file did not change: nothing to restart
  EXPECT_EQ(call("DELETE", "/api/v1/mail/content-filters/" + id).Body, R"({"error":"filter not found"})");
}

// The map and Lua folders are placed under a regular file, so creating them fails. Both creates
// still answer 201 and are audited, and each failure becomes one WARN line.
TEST_F(MailFiltersHandlerTest, FailedApplyIsLoggedAndTheChangeStands) {
  std::mutex mu;
  Strings lines;
  platform::log::SetOutput([&](std::string_view line) {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  });
  // The map folder cannot be created: the apply fails after the change.
  orvane::testing::WriteFile(tmp / "file", "x");
  // A copy of the fixture's generator keeps its `Dir` and `Domains`; only the two folders are
  // redirected.
  auto gen = std::make_shared<rspamd::Generator>(*generator);
  gen->MapDir = tmp / "file/maps";
  gen->LuaDir = tmp / "file/lua";
  start(gen);

  auto res = call("POST", "/api/v1/mail/sender-filters",
                  R"({"list_type": "whitelist", "match_type": "sender", "value": "a@b.example", "active": true})");
  EXPECT_EQ(res.Status, 201) << res.Body;
  auto c = call("POST", "/api/v1/mail/content-filters",
                R"({"scope": "global", "filter_type": "body_keyword", "pattern": "x", "active": true})");
  EXPECT_EQ(c.Status, 201) << c.Body;
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 2);

  // Lines are read under the same mutex the log callback takes.
  std::lock_guard l(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"WARN","msg":"apply sender filters to rspamd failed","error":"mkdir )"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("msg":"apply content filters to rspamd failed","error":"mkdir )"), std::string::npos)
      << lines[1];
}

// With no audit log and no generator, create and delete still succeed. No audit row is written, no
// command runs, and the Lua folder is never created.
TEST_F(MailFiltersHandlerTest, WithoutGeneratorOrAuditTheChangeStillWorks) {
  server->Stop();
  server.reset();
  handler = std::make_unique<MailFiltersHandler>(mailfilters::New(db.Pool()), nullptr, nullptr);
  engine = std::make_unique<http::Engine>();
  auto api = engine->Sub("/api/v1");
  handler->Register(api);
  server = std::make_unique<orvane::testing::LiveServer>(*engine);
  server->Start();

  auto res = call("POST", "/api/v1/mail/content-filters",
                  R"({"scope": "global", "filter_type": "body_keyword", "pattern": "x", "active": true})");
  EXPECT_EQ(res.Status, 201) << res.Body;
  EXPECT_EQ(call("DELETE", "/api/v1/mail/content-filters/" + std::to_string(idOf(res.Body))).Status, 204);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);
  EXPECT_TRUE(bin.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(tmp / "lua.local.d"));
}

// Dropping both tables makes each list query fail. The answer is 500 carrying the database's "does
// not exist" message.
TEST_F(MailFiltersHandlerTest, ListErrorsAnswer500) {
  ASSERT_TRUE(db.Pool()->Exec(ctx, "DROP TABLE mail_sender_filters, mail_content_filters"));
  for (const char* path : {"/api/v1/mail/sender-filters", "/api/v1/mail/content-filters"}) {
    auto res = call("GET", path);
    EXPECT_EQ(res.Status, 500) << path;
    EXPECT_NE(res.Body.find("does not exist"), std::string::npos) << res.Body;
  }
}

}  // namespace
}  // namespace orvane::handlers
