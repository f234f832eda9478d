// The DKIM key endpoints through a real server, database and audit log, with
// a recording stand-in for the background Rspamd regeneration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/handlers/dkim.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/dkim/dkim.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Records each background run and the deadline it was given.
struct Runs {
  // mu guards count and remaining, and cv wakes waitFor whenever run adds a run, because runs
  // arrive on the handler's background thread.
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  // One entry per run, in call order, holding the time the run's context had left when the run
  // began; empty if the context had no deadline.
  std::vector<std::optional<Context::Clock::duration>> remaining;

  // The handler's regeneration callback lands here. It always returns Ok, so the handler sees
  // every regeneration succeed, and it notifies while still holding the lock.
  Status run(const Context& ctx) {
    std::lock_guard l(mu);
    ++count;
    remaining.push_back(ctx.Remaining());
    cv.notify_all();
    return Ok();
  }
  // Blocks until at least n runs have been recorded, for at most 30 seconds. It returns false on
  // timeout, so a missing run fails an ASSERT instead of hanging the test.
  bool waitFor(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return count >= n; });
  }
  // Reads count under the lock because runs are added from another thread.
  int get() {
    std::lock_guard l(mu);
    return count;
  }
};

// Serves a DKIMHandler on a live server. Its regeneration callback captures the shared Runs by
// shared_ptr, so the recorder stays alive as long as the callback does.
class HandlerHarness {
 public:
  HandlerHarness(std::shared_ptr<dkim::Repo> repo, std::shared_ptr<audit::Repo> audit,
                 std::shared_ptr<Runs> runs)
      : handler_(std::move(repo), std::move(audit), [runs](const Context& c) { return runs->run(c); }) {
    // The routes hang under /api/v1, so the paths tested are /api/v1/domains/{id}/dkim and
    // /api/v1/dkim/{id}.
    auto api = engine_.Sub("/api/v1");
    handler_.Register(api);
    // The server starts only after Register, so every route exists before the first request
    // arrives.
    server_ = std::make_unique<orvane::testing::LiveServer>(engine_);
    server_->Start();
  }
  ~HandlerHarness() { server_->Stop(); }

  // Every request carries X-Actor, which the tests expect back as the audit entry's actor.
  // Content-Type is left empty when there is no body.
  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return server_->Call(Context::Background(), method, target, body,
                        {{"Content-Type", body.empty() ? "" : "application/json"}, {"X-Actor", "admin@example.org"}});
  }

 private:
  http::Engine engine_;
  DKIMHandler handler_;
  std::unique_ptr<orvane::testing::LiveServer> server_;
};

// Each test gets a fresh database and a harness over the PostgreSQL repository and the real audit
// log.
class DKIMHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = db.Pool();
    h = std::make_unique<HandlerHarness>(std::make_shared<dkim::PGRepo>(pool), audit::New(pool), runs);
  }
  // Inserts a domain row and returns its id. It throws with the database error text, so a broken
  // setup stops the test with a reason.
  int64_t domain(const std::string& name) {
    auto row = pool->QueryRow(ctx, "INSERT INTO domains (name) VALUES ($1) RETURNING id", {name});
    if (!row) throw std::runtime_error(row.error().Text());
    return row->Int64(0);
  }
  int64_t auditCount() {
    auto row = pool->QueryRow(ctx, "SELECT count(*) FROM audit_log");
    if (!row) throw std::runtime_error(row.error().Text());
    return row->Int64(0);
  }
  // Throws with the raw body, so an answer that is not JSON shows up in the failure message.
  static platform::json::Value parse(const std::string& body) {
    auto v = platform::json::Parse(body);
    if (!v) throw std::runtime_error(body);
    return *v;
  }

  Context ctx = Context::Background();
  orvane::testing::TestDatabase db;
  std::shared_ptr<database::Pool> pool;
  std::shared_ptr<Runs> runs = std::make_shared<Runs>();
  // h is declared last and so destroyed first: the server stops before the pool and database it
  // uses go away.
  std::unique_ptr<HandlerHarness> h;
};

TEST_F(DKIMHandlerTest, CreateAnswersTheKeyAuditsAndRegenerates) {
  const int64_t d = domain("example.org");
  auto res = h->call("POST", "/api/v1/domains/" + std::to_string(d) + "/dkim", R"({"selector":"s2026"})");
  ASSERT_EQ(res.Status, 201) << res.Body;
  // 43 base64 characters plus one '=' is the encoding of a 32-byte ed25519 public key. created_at
  // only has to be a non-empty string.
  static const std::regex shape(
      R"re(\{"id":(\d+),"domain_id":(\d+),"selector":"s2026","algorithm":"ed25519","public_key_txt":"v=DKIM1; k=ed25519; p=[A-Za-z0-9+/]{43}=","active":true,"created_at":"[^"]+"\})re");
  EXPECT_TRUE(std::regex_match(res.Body, shape)) << res.Body;
  // No private key material may appear in the answer.
  EXPECT_THAT(res.Body, Not(HasSubstr("PRIVATE")));

  // The stored private key belongs to the answered TXT value.
  auto body = parse(res.Body);
  auto row = pool->QueryRow(ctx, "SELECT private_key_pem FROM dkim_keys WHERE id = $1",
                            {*body.Find("id")->AsInt64()});
  ASSERT_TRUE(row);
  // The TXT value derived from the stored PEM must equal the answered one, which shows the stored
  // private key pairs with the published key.
  EXPECT_EQ(*dkim::PublicTXTFromPrivatePEM(row->Text(0)), body.Find("public_key_txt")->AsString());

  auto entry = pool->QueryRow(ctx, "SELECT actor, action, subject, detail::text FROM audit_log");
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->Text(0), "admin@example.org");
  EXPECT_EQ(entry->Text(1), "dkim.create");
  EXPECT_EQ(entry->Text(2), "s2026");
  auto detail = parse(std::string(entry->Text(3)));
  EXPECT_EQ(detail.Find("domain_id")->AsInt64(), d);
  EXPECT_EQ(detail.Find("selector")->AsString(), "s2026");
  EXPECT_EQ(detail.Find("public_key_txt")->AsString(), body.Find("public_key_txt")->AsString());
  // The detail holds exactly these three members and nothing more.
  EXPECT_EQ(detail.Members().size(), 3u);

  // Regeneration runs in the background, so the test waits for it instead of expecting it to have
  // happened already.
  ASSERT_TRUE(runs->waitFor(1));
  // remaining is written on the background thread, so it is read under the same mutex.
  std::lock_guard l(runs->mu);
  ASSERT_TRUE(runs->remaining[0].has_value());
  // The run must get a context with a deadline: more than 25s and at most 30s left when it starts.
  EXPECT_GT(*runs->remaining[0], 25s);
  EXPECT_LE(*runs->remaining[0], 30s);
}

TEST_F(DKIMHandlerTest, CreateErrors) {
  const int64_t d = domain("example.org");
  const std::string path = "/api/v1/domains/" + std::to_string(d) + "/dkim";
  // A first key with selector s1 exists, so the first case below is a duplicate. Its run is
  // awaited first, so the run count and audit baseline below are already settled.
  ASSERT_EQ(h->call("POST", path, R"({"selector":"s1"})").Status, 201);
  ASSERT_TRUE(runs->waitFor(1));
  const int64_t audits = auditCount();

  const struct {
    std::string path, body;
    int status;
    std::string error;  // exact text; empty: only the status is checked
  } cases[] = {
      {path, R"({"selector":"s1"})", 409, "selector already exists for this domain"},
      {path, R"({"selector":"a/b"})", 400, "invalid selector: \"a/b\""},
      {path, R"({"selector":"a..b"})", 400, "invalid selector: \"a..b\""},
      {path, R"({})", 400,
       "Key: 'CreateKeyRequest.Selector' Error:Field validation for 'Selector' failed on the 'required' tag"},
      {path, R"({"selector":""})", 400,
       "Key: 'CreateKeyRequest.Selector' Error:Field validation for 'Selector' failed on the 'required' tag"},
      {path, R"({"selector":5})", 400, ""},
      {path, "not json", 400, ""},
      {"/api/v1/domains/0/dkim", R"({"selector":"s9"})", 400, "invalid id"},
      {"/api/v1/domains/x/dkim", R"({"selector":"s9"})", 400, "invalid id"},
      {"/api/v1/domains/987654/dkim", R"({"selector":"s9"})", 500, ""},
  };
  // Every failure must answer a JSON object with an error member; the text is compared only when
  // the case gives one.
  for (const auto& c : cases) {
    auto res = h->call("POST", c.path, c.body);
    EXPECT_EQ(res.Status, c.status) << c.body << " -> " << res.Body;
    auto v = parse(res.Body);
    ASSERT_NE(v.Find("error"), nullptr) << res.Body;
    if (!c.error.empty()) {
      EXPECT_EQ(v.Find("error")->AsString(), c.error);
    }
  }
  // None of the failures audited, regenerated or stored a key: one run and one key remain from the
  // setup.
  EXPECT_EQ(auditCount(), audits);
  EXPECT_EQ(runs->get(), 1);
  auto n = pool->QueryRow(ctx, "SELECT count(*) FROM dkim_keys");
  EXPECT_EQ(n->Int64(0), 1);
  // The same selector for another domain is fine.
  EXPECT_EQ(h->call("POST", "/api/v1/domains/" + std::to_string(domain("example.net")) + "/dkim",
                    R"({"selector":"s1"})").Status,
            201);
}

TEST_F(DKIMHandlerTest, ListAndDeactivate) {
  const int64_t d = domain("example.org");
  const std::string base = "/api/v1/domains/" + std::to_string(d) + "/dkim";

  auto empty = h->call("GET", base);
  ASSERT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, R"({"keys":[]})");
  // An unknown domain lists as empty rather than not found, while a negative id is rejected with
  // 400.
  EXPECT_EQ(h->call("GET", "/api/v1/domains/424242/dkim").Body, R"({"keys":[]})");
  EXPECT_EQ(h->call("GET", "/api/v1/domains/-1/dkim").Status, 400);

  auto created = parse(h->call("POST", base, R"({"selector":"s1"})").Body);
  const int64_t id = *created.Find("id")->AsInt64();
  ASSERT_TRUE(runs->waitFor(1));

  // Deactivating answers 204 with no body, adds a dkim.deactivate audit entry whose subject is the
  // id, and starts a second run.
  auto del = h->call("DELETE", "/api/v1/dkim/" + std::to_string(id));
  EXPECT_EQ(del.Status, 204);
  EXPECT_EQ(del.Body, "");
  ASSERT_TRUE(runs->waitFor(2));
  auto entry = pool->QueryRow(ctx, "SELECT action, subject, detail::text FROM audit_log ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Text(0), "dkim.deactivate");
  EXPECT_EQ(entry->Text(1), std::to_string(id));
  EXPECT_EQ(parse(std::string(entry->Text(2))).Find("id")->AsInt64(), id);

  auto list = h->call("GET", base);
  ASSERT_EQ(list.Status, 200);
  auto keys = parse(list.Body).Find("keys")->Items();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys[0].Find("active")->AsBool());
  // A deactivated key still lists, with active false and a revoked_at. Neither the domain name nor
  // the private key is part of a listed key.
  EXPECT_NE(keys[0].Find("revoked_at"), nullptr);
  EXPECT_EQ(keys[0].Find("domain_name"), nullptr);
  EXPECT_EQ(keys[0].Find("private_key_pem"), nullptr);
  EXPECT_THAT(list.Body, Not(HasSubstr("PRIVATE")));

  // Again: already in the asked-for state; nothing audited or regenerated.
  const int64_t audits = auditCount();
  // A second delete of an already inactive key still answers 204.
  EXPECT_EQ(h->call("DELETE", "/api/v1/dkim/" + std::to_string(id)).Status, 204);
  auto missing = h->call("DELETE", "/api/v1/dkim/" + std::to_string(id + 100));
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, R"({"error":"dkim key not found"})");
  // Id 0 is refused as invalid before any lookup, with 400 rather than 404.
  auto zero = h->call("DELETE", "/api/v1/dkim/0");
  EXPECT_EQ(zero.Status, 400);
  EXPECT_EQ(zero.Body, R"({"error":"invalid id"})");
  EXPECT_EQ(auditCount(), audits);
  // Gives any stray background run time to show up before the count is checked: still 2, so the
  // repeat, missing and zero deletes regenerated nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(runs->get(), 2);
}

// A repository that fails every call with one error.
class FailingRepo final : public dkim::Repo {
 public:
  explicit FailingRepo(Error e) : err_(std::move(e)) {}
  // Each method returns a copy of the same error, so one instance exercises the error mapping of
  // all three endpoints.
  Result<dkim::Key> Create(const Context&, int64_t, std::string_view) override { return Fail(err_); }
  Result<std::vector<dkim::Key>> ListByDomain(const Context&, int64_t) override { return Fail(err_); }
  Result<std::vector<dkim::Key>> ListActiveAll(const Context&) override { return Fail(err_); }
  Status Deactivate(const Context&, int64_t) override { return Fail(err_); }

 private:
  Error err_;
};

// Only three error kinds map to their own status, each on one endpoint: kSelectorExists gives 409
// and kInvalidSelector 400 on create, and kNotFound, even wrapped, gives 404 on deactivate.
// Everything else is 500.
TEST(DKIMHandlerErrors, RepositoryErrorsMapToStatus) {
  const struct {
    Error err;
    int create, list, deactivate;
  } cases[] = {
      {Error("connection refused"), 500, 500, 500},
      {Error(dkim::kSelectorExists), 409, 500, 500},
      {Error(dkim::kInvalidSelector, "invalid selector: \"x\""), 400, 500, 500},
      {Error(dkim::kNotFound).Wrap("deactivate"), 500, 500, 404},
  };
  for (const auto& c : cases) {
    auto runs = std::make_shared<Runs>();
    // The audit repository is null. Every call here is expected to fail at the repository.
    HandlerHarness h(std::make_shared<FailingRepo>(c.err), nullptr, runs);
    // The body is exactly {"error":…} with the error's full text, including anything Wrap added.
    const std::string want = "{\"error\":" + Quote(c.err.Text()) + "}";
    auto r = h.call("POST", "/api/v1/domains/1/dkim", R"({"selector":"s"})");
    EXPECT_EQ(r.Status, c.create) << c.err.Text();
    EXPECT_EQ(r.Body, want);
    r = h.call("GET", "/api/v1/domains/1/dkim");
    EXPECT_EQ(r.Status, c.list) << c.err.Text();
    EXPECT_EQ(r.Body, want);
    r = h.call("DELETE", "/api/v1/dkim/1");
    EXPECT_EQ(r.Status, c.deactivate) << c.err.Text();
    EXPECT_EQ(r.Body, want);
    // No failure starts a regeneration.
    EXPECT_EQ(runs->get(), 0);
  }
}

}  // namespace
}  // namespace orvane::handlers
