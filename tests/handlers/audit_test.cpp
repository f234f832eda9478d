// GET /api/v1/audit-log through a real server and database, and the actor
// and audit-writing helpers every handler shares.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/handlers/actor.hpp"
#include "internal/handlers/audit.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/session/token.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::handlers {
namespace {

namespace json = platform::json;

// Each test gets a fresh database, and an engine with the audit handler mounted under /api/v1 and
// served by a live server. The handler is registered before Start so the route exists once
// requests arrive. Members are destroyed in reverse order, after TearDown has already stopped the
// server.
class AuditHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_unique<AuditHandler>(audit::New(db.Pool()));
    auto api = engine.Sub("/api/v1");
    handler->Register(api);
    server = std::make_unique<orvane::testing::LiveServer>(engine);
    server->Start();
  }
  void TearDown() override {
    server->Stop();
  }

  // A transport failure throws with its text, so a dead server ends the test instead of an empty
  // response being compared. Each call gets its own 20-second timeout.
  http::ClientResponse get(const std::string& target) {
    http::ClientRequest r;
    r.URL = "http://" + server->Addr() + target;
    auto res = http::Client().Do(Context::WithTimeout(ctx, std::chrono::seconds(20)), r);
    if (!res) throw std::runtime_error(res.error().Text());
    return *res;
  }
  // SIZE_MAX stands for an unparsable body or a missing "entries", so that case fails the count
  // comparison instead of crashing.
  size_t entryCount(const std::string& target) {
    auto res = get(target);
    EXPECT_EQ(res.Status, 200) << target << ": " << res.Body;
    auto v = json::Parse(res.Body);
    if (!v || !v->Find("entries")) return SIZE_MAX;
    return v->Find("entries")->Items().size();
  }
  // As in any void helper, a failed ASSERT returns only from exec; the test goes on.
  void exec(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->Exec(ctx, sql, args);
    ASSERT_TRUE(r) << r.error().Text();
  }

  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  http::Engine engine;
  std::unique_ptr<AuditHandler> handler;
  std::unique_ptr<orvane::testing::LiveServer> server;
};

TEST_F(AuditHandlerTest, EmptyLogAnswersAnEmptyList) {
  auto res = get("/api/v1/audit-log");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.Body, R"({"entries":[]})");
}

// Both rows go in with one statement, and their ids are read back because serial values are not
// fixed. In the expected body, the later row comes first and NULL columns are left out rather than
// sent as null. The detail keys come back ordered "id" then "name", not as written, and the
// fractional ".5" second survives.
TEST_F(AuditHandlerTest, EntriesInRecordOrderNewestFirst) {
  exec("INSERT INTO audit_log (actor, action, subject, detail, node_id, created_at) VALUES "
       "('admin@example.org', 'domain.create', 'example.org', '{\"name\": \"example.org\", \"id\": 4}', 'local', "
       "'2025-03-04T05:06:07.5Z'), "
       "('system', 'quarantine.store', NULL, NULL, NULL, '2025-03-04T05:06:08Z')");
  auto res = get("/api/v1/audit-log?limit=10");
  ASSERT_EQ(res.Status, 200);
  auto ids = db.Pool()->Query(ctx, "SELECT id FROM audit_log ORDER BY id");
  ASSERT_TRUE(ids);
  // value() throws if an id were NULL, which would end the test.
  std::string first = (*ids)[0].OptText(0).value(), second = (*ids)[1].OptText(0).value();
  EXPECT_EQ(res.Body, R"({"entries":[{"id":)" + second +
                          R"(,"actor":"system","action":"quarantine.store","created_at":"2025-03-04T05:06:08Z"},)"
                          R"({"id":)" + first +
                          R"(,"actor":"admin@example.org","action":"domain.create","subject":"example.org",)"
                          R"("detail":{"id":4,"name":"example.org"},"node_id":"local","created_at":"2025-03-04T05:06:07.5Z"}]})");
}

TEST_F(AuditHandlerTest, LimitParameter) {
  // 150 rows, more than the default page of 100, so both the default and the larger limits can be
  // told apart.
  exec("INSERT INTO audit_log (actor, action) SELECT 'bulk', 'bulk.row' FROM generate_series(1, 150)");
  struct Case {
    std::string query;
    size_t want;
  };
  // A "+" in a query is a blank, so "+7" is not a number; "%2B7" is.
  const std::vector<Case> cases = {
      {"", 100},         {"?limit=abc", 100}, {"?limit=5000", 100}, {"?limit=1000", 150}, {"?limit=150", 150},
      {"?limit=7", 7},   {"?limit=%2B7", 7}, {"?limit=+7", 100},    {"?limit=0", 100},    {"?limit=-1", 100},   {"?limit=", 100},
      {"?limit=7.5", 100}, {"?limit=99999999999999999999", 100},    {"?other=3", 100},
  };
  for (const auto& c : cases) EXPECT_EQ(entryCount("/api/v1/audit-log" + c.query), c.want) << c.query;
}

// With the table gone the query fails, and the database's error text is passed into the JSON
// verbatim, its quotes escaped.
TEST_F(AuditHandlerTest, DatabaseErrorAnswers500WithItsText) {
  exec("DROP TABLE audit_log");
  auto res = get("/api/v1/audit-log");
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body, R"j({"error":"ERROR: relation \"audit_log\" does not exist (SQLSTATE 42P01)"})j");
}

TEST(AuditHandlerRoutes, RegistersOneGETRoute) {
  http::Engine engine;
  // A null repo suffices because this test only registers routes and never serves a request.
  AuditHandler h(nullptr);
  auto api = engine.Sub("/api/v1");
  h.Register(api);
  auto routes = engine.Routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].Method, "GET");
  EXPECT_EQ(routes[0].Pattern, "/api/v1/audit-log");
}

TEST(ActorFromContext, TokenThenHeaderThenSystem) {
  struct Case {
    std::string name;
    std::optional<std::string> tokenActor;  // nullopt: no token stored
    std::optional<std::string> header;      // nullopt: no X-Actor header
    std::string want;
  };
  // Precedence: a stored token's actor, then a non-empty X-Actor header, then "system". An empty
  // token actor falls through to the header, and an empty header falls through to "system".
  const std::vector<Case> cases = {
      {"token wins over header", "admin@example.org", "mallory", "admin@example.org"},
      {"token alone", "admin@example.org", std::nullopt, "admin@example.org"},
      {"empty token actor", "", "ops-script", "ops-script"},
      {"header alone", std::nullopt, "ops-script", "ops-script"},
      {"empty header", std::nullopt, "", "system"},
      {"nothing", std::nullopt, std::nullopt, "system"},
      {"empty token, no header", "", std::nullopt, "system"},
  };
  for (const auto& c : cases) {
    http::Request req("POST", "/api/v1/domains");
    if (c.tokenActor) req.Set(kTokenKey, session::Token{.Actor = *c.tokenActor, .Aud = "admin", .Iat = 1, .Exp = 2});
    if (c.header) req.Header().Set("X-Actor", *c.header);
    EXPECT_EQ(actorFromContext(req), c.want) << c.name;
  }
  // Something else under the key is no token.
  http::Request odd("POST", "/");
  // A value of another type stored under kTokenKey is not taken as a token, so the actor is
  // "system".
  odd.Set(kTokenKey, std::string("admin@example.org"));
  EXPECT_EQ(actorFromContext(odd), "system");
}

// Records each entry it is given and whether the context had a deadline. fail makes Log return an
// error; both list methods return empty results.
class RecordingRepo : public audit::Repo {
 public:
  Status Log(const Context& ctx, const audit::Entry& e) override {
    logged.push_back(e);
    sawDeadline = ctx.Deadline().has_value();
    if (fail) return Fail(Error("ERROR: boom (SQLSTATE XX000)"));
    return Ok();
  }
  Result<std::vector<audit::Entry>> List(const Context&, int64_t) override { return std::vector<audit::Entry>{}; }
  Result<audit::EntryPage> ListPage(const Context&, const audit::ListQuery&) override { return audit::EntryPage{}; }
  std::vector<audit::Entry> logged;
  bool fail = false;
  bool sawDeadline = false;
};

// Log fails here, yet writeAudit neither throws nor returns the error, and the entry was still
// handed over exactly once. The token's actor beats the X-Actor header, no node id is set, and the
// detail is compact JSON.
TEST(WriteAudit, BuildsTheEntryFromTheRequestAndDropsFailures) {
  RecordingRepo repo;
  repo.fail = true;
  http::Request req("PUT", "/api/v1/domains/3");
  req.SetCtx(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)));
  req.Set(kTokenKey, session::Token{.Actor = "admin@example.org", .Aud = "admin", .Iat = 1, .Exp = 2});
  req.Header().Set("X-Actor", "someone-else");
  writeAudit(repo, req, "domain.update", "example.org", audit::MustMarshalDetail(json::Object{{"active", true}}));
  ASSERT_EQ(repo.logged.size(), 1u);
  const auto& e = repo.logged[0];
  EXPECT_EQ(e.Actor, "admin@example.org");
  EXPECT_EQ(e.Action, "domain.update");
  EXPECT_EQ(e.Subject, "example.org");
  EXPECT_EQ(e.Detail.Text, R"({"active":true})");
  EXPECT_TRUE(e.NodeID.empty());
  EXPECT_TRUE(repo.sawDeadline);  // the request's own context
}

}  // namespace
}  // namespace orvane::handlers
