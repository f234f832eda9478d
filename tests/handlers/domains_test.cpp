// The /api/v1/domains endpoints through a real server, database and audit
// log, with a recording stand-in for the Postfix regeneration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/handlers/domains.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/domains/repo.hpp"
#include "internal/services/postfix/generator.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;

// Stands in for the Postfix generator. Each run records what it saw and,
// while the gate is closed, blocks until the test opens it.
struct Regenerations {
  // mu guards every field below; run, waitFor and release all take it, and tests lock it
  // themselves before reading the counters or closing the gate.
  std::mutex mu;
  // Signalled on each start, each finish and on release, so one variable serves both run's wait
  // for the gate and the test's waits on the counters.
  std::condition_variable cv;
  // Starts open, so runs return at once. A test closes it under mu to hold runs mid-way, and
  // TearDown reopens it so no run stays blocked.
  bool open = true;
  // started counts runs that have entered run, finished those that got past the gate; equal values
  // mean no run is in flight.
  int started = 0, finished = 0;
  std::vector<std::optional<Context::Clock::duration>> remaining;  // deadline left at the start
  std::vector<bool> endedEarly;  // the context had ended when the run finished
  // When set, each later run still records its start, waits at the gate and counts as finished,
  // then returns this error instead of Ok.
  std::optional<Error> fail;

  // Records the start and the deadline left before blocking, so a test can see that a run began
  // while the gate still holds it. ctx.Done() is read only after the wait, so it shows whether the
  // context ended while the run was held.
  Status run(const Context& ctx) {
    std::unique_lock lock(mu);
    ++started;
    remaining.push_back(ctx.Remaining());
    // Wakes waiters such as waitFor(started == 1) before this run blocks on the gate.
    cv.notify_all();
    // The wait releases mu while blocked, which lets release() and the test's own locked sections
    // get in.
    cv.wait(lock, [&] { return open; });
    endedEarly.push_back(ctx.Done());
    ++finished;
    cv.notify_all();
    // The error is returned only after finished is counted, so waits on finished work for failing
    // runs as well.
    if (fail) return Fail(*fail);
    return Ok();
  }
  // Waits (bounded, so a broken build fails instead of hanging) until pred holds.
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return pred(); });
  }
  // Opens the gate for good: runs already blocked go on, and later runs pass straight through.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Each test gets its own database, a handler wired to the real domain and audit repositories, and
// a live server on a fresh engine; regens is shared between the test and the handler's
// regeneration callback.
class DomainsHandlerTest : public ::testing::Test {
 protected:
  // Order matters: the handler must register its routes on engine before the LiveServer is built
  // from the engine and started.
  void SetUp() override {
    auto regs = regens;  // the background job keeps its own reference
    handler = std::make_unique<DomainsHandler>(domains::New(db.Pool()), audit::New(db.Pool()),
                                               [regs](const Context& c) { return regs->run(c); });
    // Routes are registered on the /api/v1 sub-router, so every route the handler adds lives under
    // that prefix.
    auto api = engine.Sub("/api/v1");
    handler->Register(api);
    server = std::make_unique<orvane::testing::LiveServer>(engine);
    server->Start();
  }
  // Reopening the gate first lets any held run finish. The server is stopped before the wait, so
  // no new request can start another run during it.
  void TearDown() override {
    regens->release();
    server->Stop();
    // Let every started task finish before the fixture goes.
    EXPECT_TRUE(regens->waitFor([&] { return regens->finished == regens->started; }));
  }

  // Every request carries the X-Actor header that the tests later find as the audit actor.
  // Content-Type is sent empty when there is no body and as JSON otherwise.
  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return server->Call(ctx, method, target, body,
                        {{"Content-Type", body.empty() ? "" : "application/json"}, {"X-Actor", "admin@example.org"}});
  }
  // Throws with the database's error text instead of returning an error, so a failed query ends
  // the test with a readable message.
  database::Row row(std::string_view sql, const database::Params& args = {}) {
    auto r = db.Pool()->QueryRow(ctx, sql, args);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }
  // Reads column 0 of the single result row as a 64-bit integer, so sql must yield one numeric
  // column, such as count(*).
  int64_t count(std::string_view sql) { return row(sql).Int64(0); }
  // The id of the domain in a create/update answer.
  int64_t idOf(const http::ClientResponse& res) {
    // The answer must begin with the id field: {"id":42,"name":... gives 42. Any other form throws
    // with the whole body as the message.
    std::smatch m;
    if (!std::regex_search(res.Body, m, std::regex(R"re(^\{"id":(\d+),)re"))) throw std::runtime_error(res.Body);
    return std::stoll(m[1]);
  }
  // Replaces the id and both time stamps by fixed marks (after checking
  // their form) so that a whole answer can be compared.
  static std::string masked(std::string body) {
    // Every "id":<digits> in the body becomes "id":@.
    body = std::regex_replace(body, std::regex(R"re("id":\d+)re"), R"("id":@)");
    // A stamp is masked only in full UTC form with an optional fraction of 1 to 9 digits:
    // "created_at":"2020-01-01T00:00:00.123Z" becomes "created_at":"@". A stamp in any other form
    // stays as it is and makes the comparison fail.
    return std::regex_replace(
        body, std::regex(R"re("(created_at|updated_at)":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z")re"),
        R"("$1":"@")");
  }
  // Throws unless the answer is 201, so a test can set up a row in one line and get back its id.
  int64_t create(const std::string& body) {
    auto res = call("POST", "/api/v1/domains", body);
    if (res.Status != 201) throw std::runtime_error(res.Body);
    return idOf(res);
  }

  Context ctx = Context::Background();
  // Members are destroyed in reverse order, so the server and handler go before regens and the
  // database.
  orvane::testing::TestDatabase db;
  std::shared_ptr<Regenerations> regens = std::make_shared<Regenerations>();
  http::Engine engine;
  std::unique_ptr<DomainsHandler> handler;
  std::unique_ptr<orvane::testing::LiveServer> server;
};

// Sets every field, plus an id, time stamps and an unknown key that the answer must not echo. The
// name has upper case and a trailing dot, and digest_enabled is null.
const std::string kFullBody = R"({
  "id": 999, "created_at": "2001-01-01T00:00:00Z", "updated_at": "2001-01-01T00:00:00Z", "unknown": [1],
  "name": "Full.Example.", "active": true, "mx_target": "mx.full.example", "relay_host": "[10.0.0.5]:25",
  "notes": "<b> & co", "imap_auth_enabled": true, "imap_host": "imap.full.example", "imap_port": 143,
  "imap_tls": true, "imap_skip_verify": true, "direction": "both", "transport_host": "10.0.0.6",
  "transport_port": 2525, "transport_tls": "encrypt", "relay_source_ips": "10.0.0.0/24",
  "outbound_rate_limit": 7, "outbound_tls_policy": "dane", "header_rewrite_from": "noreply@full.example",
  "spam_reject_threshold": 12.5, "spam_add_header_threshold": 5, "spam_greylist_threshold": 0.01,
  "greylisting_enabled": false, "quarantine_enabled": true, "digest_enabled": null, "dkim_sign": true,
  "recipient_verify_enabled": true, "recipient_verify_host": "verify.full.example", "recipient_verify_port": 26,
  "smtp_auth_relay": true, "neural_enabled": true, "neural_threshold": 0.75, "ratelimit_enabled": true,
  "ratelimit_rate": "10 / 1m", "sandbox_enabled": true, "sandbox_auto_quarantine": true,
  "sandbox_auto_score": 8, "sandbox_clawback": true, "backup_mx": true, "backup_mx_relay": "primary.full.example",
  "backup_mx_hold_time": 24, "digest_interval": "12h", "digest_send_time": "07:30",
  "outbound_spam_check": true, "allow_external_aliases": true, "force_action": "greylist"})";

const std::string kFullJSON =
    R"j({"id":@,"name":"full.example","active":true,"mx_target":"mx.full.example","relay_host":"[10.0.0.5]:25",)j"
    R"j("notes":"\u003cb\u003e \u0026 co","imap_auth_enabled":true,"imap_host":"imap.full.example","imap_port":143,)j"
    R"j("imap_tls":true,"imap_skip_verify":true,"direction":"both","transport_host":"10.0.0.6",)j"
    R"j("transport_port":2525,"transport_tls":"encrypt","relay_source_ips":"10.0.0.0/24",)j"
    R"j("outbound_rate_limit":7,"outbound_tls_policy":"dane","header_rewrite_from":"noreply@full.example",)j"
    R"j("spam_reject_threshold":12.5,"spam_add_header_threshold":5,"spam_greylist_threshold":0.01,)j"
    R"j("greylisting_enabled":false,"quarantine_enabled":true,"dkim_sign":true,)j"
    R"j("recipient_verify_enabled":true,"recipient_verify_host":"verify.full.example","recipient_verify_port":26,)j"
    R"j("smtp_auth_relay":true,"neural_enabled":true,"neural_threshold":0.75,"ratelimit_enabled":true,)j"
    R"j("ratelimit_rate":"10 / 1m","sandbox_enabled":true,"sandbox_auto_quarantine":true,)j"
    R"j("sandbox_auto_score":8,"sandbox_clawback":true,"backup_mx":true,"backup_mx_relay":"primary.full.example",)j"
    R"j("backup_mx_hold_time":24,"digest_interval":"12h","digest_send_time":"07:30",)j"
    R"j("outbound_spam_check":true,"allow_external_aliases":true,"force_action":"greylist",)j"
    R"j("created_at":"@","updated_at":"@"})j";

// A record of zero values after the defaults: what a body with only a name
// (or, on update, only notes) leaves behind.
const std::string kMinimalJSON =
    R"j({"id":@,"name":"example.org","active":false,"imap_auth_enabled":false,"imap_port":993,"imap_tls":false,)j"
    R"j("imap_skip_verify":false,"direction":"inbound","transport_port":25,"transport_tls":"may",)j"
    R"j("outbound_rate_limit":100,"outbound_tls_policy":"may","spam_reject_threshold":0,)j"
    R"j("spam_add_header_threshold":0,"spam_greylist_threshold":0,"dkim_sign":false,)j"
    R"j("recipient_verify_enabled":false,"recipient_verify_port":25,"smtp_auth_relay":false,)j"
    R"j("neural_enabled":false,"neural_threshold":1,"ratelimit_enabled":false,"sandbox_enabled":false,)j"
    R"j("sandbox_auto_quarantine":false,"sandbox_auto_score":0,"sandbox_clawback":false,"backup_mx":false,)j"
    R"j("backup_mx_hold_time":72,"outbound_spam_check":false,"allow_external_aliases":false,)j"
    R"j("created_at":"@","updated_at":"@"})j";

// The create answer, the GET answer and the list entry must be byte-identical, and the audit
// detail must equal the answer as JSON.
TEST_F(DomainsHandlerTest, CreateAnswers201WithTheStoredRecordAndAudits) {
  auto res = call("POST", "/api/v1/domains", kFullBody);
  ASSERT_EQ(res.Status, 201) << res.Body;
  EXPECT_EQ(res.Header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(masked(res.Body), kFullJSON);
  int64_t id = idOf(res);
  // The id sent in the body is not used; the stored row gets its own.
  EXPECT_NE(id, 999);

  // The same record comes back from GET and from the list.
  auto got = call("GET", "/api/v1/domains/" + std::to_string(id));
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.Body, res.Body);
  auto list = call("GET", "/api/v1/domains");
  EXPECT_EQ(list.Status, 200);
  // The list wraps each record exactly as GET renders it, so one domain gives
  // {"domains":[<record>]}.
  EXPECT_EQ(list.Body, R"({"domains":[)" + res.Body + "]}");

  // detail = $1::jsonb compares the stored detail as JSON, so key order and spacing do not matter;
  // node_id IS NULL shows that no node is recorded for this change.
  auto a = row("SELECT actor, action, subject, detail = $1::jsonb, node_id IS NULL FROM audit_log", {res.Body});
  EXPECT_EQ(a.Text(0), "admin@example.org");
  EXPECT_EQ(a.Text(1), "domain.create");
  EXPECT_EQ(a.Text(2), "full.example");
  EXPECT_TRUE(a.Bool(3));
  EXPECT_TRUE(a.Bool(4));
}

// Leading blanks, upper case and a trailing dot are all gone before storage: "  Example.ORG."
// becomes example.org.
TEST_F(DomainsHandlerTest, CreateWithOnlyANameGetsTheDefaults) {
  auto res = call("POST", "/api/v1/domains", R"({"name": "  Example.ORG."})");
  ASSERT_EQ(res.Status, 201) << res.Body;
  EXPECT_EQ(masked(res.Body), kMinimalJSON);
  // Text fields absent from the body are stored as NULL, not as empty strings, and active defaults
  // to false.
  EXPECT_EQ(count("SELECT count(*) FROM domains WHERE mx_target IS NULL AND notes IS NULL AND active = false"), 1);
}

TEST_F(DomainsHandlerTest, CreateFailures) {
  create(R"({"name": "taken.example"})");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Names are compared without regard to case or a trailing dot, yet "example.org. " with a blank
  // after the dot is refused. A single label, an underscore, a leading hyphen and a 64-character
  // label are also refused, and each error quotes the name as sent, with < and > escaped. Type
  // errors name the field and its type.
  const std::vector<Case> cases = {
      {R"({"name": "taken.example"})", 409, R"({"error":"domain already exists"})"},
      {R"({"name": "TAKEN.example."})", 409, R"({"error":"domain already exists"})"},
      {R"({"name": "example.org. "})", 400, R"({"error":"invalid domain name: \"example.org. \""})"},
      {R"({"name": "localhost"})", 400, R"({"error":"invalid domain name: \"localhost\""})"},
      {R"({"name": "a_b.example"})", 400, R"({"error":"invalid domain name: \"a_b.example\""})"},
      {R"({"name": "-a.example"})", 400, R"({"error":"invalid domain name: \"-a.example\""})"},
      {R"({"name": "<x>.example"})", 400, R"({"error":"invalid domain name: \"\u003cx\u003e.example\""})"},
      {"{\"name\": \"" + std::string(64, 'a') + ".example\"}", 400,
       R"({"error":"invalid domain name: \")" + std::string(64, 'a') + R"(.example\""})"},
      {R"({})", 400, R"({"error":"invalid domain name: empty"})"},
      {R"({"name": " "})", 400, R"({"error":"invalid domain name: empty"})"},
      {R"({"name": "x.example", "active": "yes"})", 400,
       R"({"error":"json: cannot unmarshal string into field Domain.active of type bool"})"},
      {R"({"name": "x.example", "imap_port": 1.5})", 400,
       R"({"error":"json: cannot unmarshal number 1.5 into field Domain.imap_port of type int64"})"},
      {R"(["x.example"])", 400, R"({"error":"json: cannot unmarshal array into value of type Domain"})"},
      {R"({"name": )", 400, R"({"error":"unexpected end of JSON input"})"},
      {"", 400, R"({"error":"unexpected end of JSON input"})"},
  };
  for (const auto& c : cases) {
    auto res = call("POST", "/api/v1/domains", c.body);
    EXPECT_EQ(res.Status, c.status) << c.body;
    EXPECT_EQ(res.Body, c.answer) << c.body;
  }
  // Only the first create changed anything.
  EXPECT_EQ(count("SELECT count(*) FROM domains"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 1);
  // The first create's regeneration has started. The wait is needed because runs happen in the
  // background.
  EXPECT_TRUE(regens->waitFor([&] { return regens->started == 1; }));
}

// A PUT replaces the whole record: fields left out go back to their defaults. The name keeps its
// stored value when absent, and created_at is kept.
TEST_F(DomainsHandlerTest, UpdateWithOnlyNotesResetsEverythingElse) {
  int64_t id = create(kFullBody);
  // Different time stamps for insert and update.
  ASSERT_TRUE(db.Pool()->Exec(ctx, "UPDATE domains SET created_at = '2020-01-01T00:00:00Z', "
                                   "updated_at = '2020-01-01T00:00:00Z'"));
  auto res = call("PUT", "/api/v1/domains/" + std::to_string(id), R"({"notes": "x"})");
  ASSERT_EQ(res.Status, 200) << res.Body;
  std::string want = kMinimalJSON;
  // Swaps the default name for the stored one; 20 is the length of "name":"example.org" with its
  // quotes.
  want.replace(want.find(R"("name":"example.org")"), 20, R"("name":"full.example")");
  // Replacing zero characters inserts notes just before imap_auth_enabled, where the answer places
  // it.
  want.replace(want.find(R"("imap_auth_enabled")"), 0, R"("notes":"x",)");
  EXPECT_EQ(masked(res.Body), want);
  // created_at still holds the forced value, while updated_at must have moved off it.
  EXPECT_NE(res.Body.find(R"("created_at":"2020-01-01T00:00:00Z")"), std::string::npos) << res.Body;
  EXPECT_EQ(res.Body.find(R"("updated_at":"2020-01-01T00:00:00Z")"), std::string::npos) << res.Body;

  auto a = row("SELECT actor, subject, detail = $1::jsonb FROM audit_log WHERE action = 'domain.update'", {res.Body});
  EXPECT_EQ(a.Text(0), "admin@example.org");
  EXPECT_EQ(a.Text(1), "full.example");
  EXPECT_TRUE(a.Bool(2));

  // A name given on update is normalized the same way as on create.
  auto renamed = call("PUT", "/api/v1/domains/" + std::to_string(id), R"({"name": "Renamed.Example", "active": true})");
  ASSERT_EQ(renamed.Status, 200) << renamed.Body;
  EXPECT_NE(renamed.Body.find(R"("name":"renamed.example","active":true)"), std::string::npos) << renamed.Body;
}

TEST_F(DomainsHandlerTest, UpdateFailures) {
  int64_t one = create(R"({"name": "one.example"})");
  int64_t two = create(R"({"name": "two.example"})");
  struct Case {
    std::string target, body;
    int status;
    std::string answer;
  };
  // Renaming two onto one's name answers 500 with the unique index's database message, not the 409
  // that create gives. Ids must be positive integers, and the id is checked before the body is
  // read.
  const std::vector<Case> cases = {
      {"/api/v1/domains/" + std::to_string(two), R"({"name": "one.example"})", 500,
       R"j({"error":"ERROR: duplicate key value violates unique constraint \"domains_name_lower_unique\" (SQLSTATE 23505)"})j"},
      {"/api/v1/domains/" + std::to_string(two), R"({"name": "bad_name.example"})", 400,
       R"({"error":"invalid domain name: \"bad_name.example\""})"},
      {"/api/v1/domains/" + std::to_string(two), R"({"notes": 5})", 400,
       R"({"error":"json: cannot unmarshal number into field Domain.notes of type string"})"},
      {"/api/v1/domains/999999", R"({"notes": "x"})", 404, R"({"error":"domain not found"})"},
      {"/api/v1/domains/0", R"({"notes": "x"})", 400, R"({"error":"invalid id"})"},
      {"/api/v1/domains/-3", R"({"notes": "x"})", 400, R"({"error":"invalid id"})"},
      {"/api/v1/domains/abc", R"({"notes": "x"})", 400, R"({"error":"invalid id"})"},
      // The id is checked before the body.
      {"/api/v1/domains/abc", "not json", 400, R"({"error":"invalid id"})"},
  };
  for (const auto& c : cases) {
    auto res = call("PUT", c.target, c.body);
    EXPECT_EQ(res.Status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(res.Body, c.answer) << c.target << " " << c.body;
  }
  // Only creates are audited; none of the refused updates added a row.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action <> 'domain.create'"), 0);
  EXPECT_EQ(row("SELECT name FROM domains WHERE id = $1", {one}).Text(0), "one.example");
  EXPECT_EQ(row("SELECT name FROM domains WHERE id = $1", {two}).Text(0), "two.example");
}

// A relay_host that could end its line or field of the transport map (a
// line break would add a route of its own, e.g. "*" for every domain) is
// refused on create and update: nothing stored, audited or regenerated.
TEST_F(DomainsHandlerTest, RelayHostThatWouldSplitTheTransportMapIsRefused) {
  // This row is valid and stored; each hostile value is then tried both as a new domain and as an
  // update of this row.
  const int64_t id = create(R"({"name": "kept.example", "active": true, "relay_host": "smtp:[192.0.2.1]"})");
  const std::string want =
      R"({"error":"invalid domain: relay_host must not contain white space or control characters"})";
  // JSON string contents.
  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"line feed", R"(smtp:[192.0.2.1]\n*\tsmtp:[evil.example])"},
      {"carriage return", R"(smtp:[192.0.2.1]\r*\tsmtp:[evil.example])"},
      {"NUL", R"(smtp:[192.0.2.1]\u0000x)"},
      {"tab", R"(smtp:[192.0.2.1]\tsmtp:[evil.example])"},
      {"other control", R"(smtp:[192.0.2.1]\u001b)"},
      {"DEL", R"(smtp:[192.0.2.1]\u007f)"},
      {"space", "smtp:[192.0.2.1] smtp:[evil.example]"},
      {"leading line feed", R"(\nsmtp:[192.0.2.1])"},
  };
  // Each value is spliced raw into the body, so its JSON escapes, such as \n, reach the server as
  // real control characters. The set covers line feed, carriage return, tab, NUL, another C0
  // character, DEL and a plain space.
  for (const auto& [what, relay] : hostile) {
    auto res = call("POST", "/api/v1/domains",
                    R"({"name": "new.example", "active": true, "relay_host": ")" + relay + R"("})");
    EXPECT_EQ(res.Status, 400) << what;
    EXPECT_EQ(res.Body, want) << what;
    // The update sends the row's own name and state, so only relay_host can cause the refusal.
    res = call("PUT", "/api/v1/domains/" + std::to_string(id),
               R"({"name": "kept.example", "active": true, "relay_host": ")" + relay + R"("})");
    EXPECT_EQ(res.Status, 400) << what;
    EXPECT_EQ(res.Body, want) << what;
  }
  EXPECT_EQ(count("SELECT count(*) FROM domains"), 1);
  // The stored route is untouched after every refused update.
  EXPECT_EQ(row("SELECT relay_host FROM domains WHERE id = $1", {id}).Text(0), "smtp:[192.0.2.1]");
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 1);
  // Only the initial create regenerated; none of the sixteen refused requests did.
  EXPECT_TRUE(regens->waitFor([&] { return regens->started == 1; }));

  // Blanks and line breaks stay fine where they never reach a map.
  auto res = call("PUT", "/api/v1/domains/" + std::to_string(id),
                  R"({"active": true, "relay_host": "relay:[mx.kept.example]:2525", "notes": "two\nlines, spaced"})");
  EXPECT_EQ(res.Status, 200) << res.Body;
}

// Ids must be positive integers that fit in 64 bits: "1.0" and a 20-digit number are refused with
// 400, not looked up.
TEST_F(DomainsHandlerTest, GetFailures) {
  struct Case {
    std::string target;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/api/v1/domains/999999", 404, R"({"error":"domain not found"})"},
      {"/api/v1/domains/0", 400, R"({"error":"invalid id"})"},
      {"/api/v1/domains/-3", 400, R"({"error":"invalid id"})"},
      {"/api/v1/domains/abc", 400, R"({"error":"invalid id"})"},
      {"/api/v1/domains/1.0", 400, R"({"error":"invalid id"})"},
      {"/api/v1/domains/99999999999999999999", 400, R"({"error":"invalid id"})"},
  };
  for (const auto& c : cases) {
    auto res = call("GET", c.target);
    EXPECT_EQ(res.Status, c.status) << c.target;
    EXPECT_EQ(res.Body, c.answer) << c.target;
  }
}

// Delete answers with an empty body. detail::text shows the database's jsonb spacing, e.g. {"id":
// 5, "name": "gone.example"}.
TEST_F(DomainsHandlerTest, DeleteAnswers204AndAuditsTheName) {
  int64_t id = create(R"({"name": "gone.example"})");
  auto res = call("DELETE", "/api/v1/domains/" + std::to_string(id));
  EXPECT_EQ(res.Status, 204);
  EXPECT_EQ(res.Body, "");
  EXPECT_EQ(count("SELECT count(*) FROM domains"), 0);
  auto a = row("SELECT actor, subject, detail::text FROM audit_log WHERE action = 'domain.delete'");
  EXPECT_EQ(a.Text(0), "admin@example.org");
  EXPECT_EQ(a.Text(1), "gone.example");
  EXPECT_EQ(a.Text(2), R"({"id": )" + std::to_string(id) + R"(, "name": "gone.example"})");

  // A second delete of the same id answers 404 and is not audited again.
  auto again = call("DELETE", "/api/v1/domains/" + std::to_string(id));
  EXPECT_EQ(again.Status, 404);
  EXPECT_EQ(again.Body, R"({"error":"domain not found"})");
  for (const char* bad : {"0", "-3", "abc"}) {
    auto r = call("DELETE", std::string("/api/v1/domains/") + bad);
    EXPECT_EQ(r.Status, 400) << bad;
    EXPECT_EQ(r.Body, R"({"error":"invalid id"})") << bad;
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'domain.delete'"), 1);
}

// With no rows the list is an empty array, not null. b is created first, so a list in insertion
// order would fail the check.
TEST_F(DomainsHandlerTest, ListIsSortedAndEmptyIsAnArray) {
  auto empty = call("GET", "/api/v1/domains");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, R"({"domains":[]})");
  create(R"({"name": "b.example"})");
  create(R"({"name": "a.example"})");
  auto list = call("GET", "/api/v1/domains");
  ASSERT_EQ(list.Status, 200);
  // Comparing the two offsets in the body checks the order: a.example must come before b.example.
  auto a = list.Body.find(R"("name":"a.example")"), b = list.Body.find(R"("name":"b.example")");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
}

// Dropping the table makes every route fail at the database. Each answers 500 with the database's
// message, and no failed change starts a regeneration.
TEST_F(DomainsHandlerTest, DatabaseErrorsAnswer500) {
  ASSERT_TRUE(db.Pool()->Exec(ctx, "DROP TABLE domains CASCADE"));
  const std::string answer = R"j({"error":"ERROR: relation \"domains\" does not exist (SQLSTATE 42P01)"})j";
  for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/v1/domains", ""},
           {"GET", "/api/v1/domains/1", ""},
           {"POST", "/api/v1/domains", R"({"name":"x.example"})"},
           {"PUT", "/api/v1/domains/1", R"({"name":"x.example"})"},
           {"DELETE", "/api/v1/domains/1", ""}}) {
    auto res = call(method, target, body);
    EXPECT_EQ(res.Status, 500) << method << " " << target;
    EXPECT_EQ(res.Body, answer) << method << " " << target;
  }
  EXPECT_EQ(regens->started, 0);
}

// Changes answer without waiting for the rebuild; rebuilds never overlap
// (an older one could write its files after a newer one), and the changes
// made during a rebuild coalesce into exactly one more, which starts after
// the last of them.
TEST_F(DomainsHandlerTest, RegenerationRunsInTheBackgroundOneAtATime) {
  {
    std::lock_guard lock(regens->mu);
    // Closed under mu before any request, so the first run blocks right after recording its start.
    regens->open = false;  // every run blocks until released
  }
  auto res = call("POST", "/api/v1/domains", R"({"name": "bg.example"})");
  // A 201 that arrives while the run is held shows the handler does not wait for the run.
  ASSERT_EQ(res.Status, 201) << res.Body;  // answered while the run is still blocked
  ASSERT_TRUE(regens->waitFor([&] { return regens->started == 1; }));
  int64_t id = idOf(res);
  // Both changes arrive while the first run is held.
  EXPECT_EQ(call("PUT", "/api/v1/domains/" + std::to_string(id), R"({"name": "bg.example"})").Status, 200);
  EXPECT_EQ(call("DELETE", "/api/v1/domains/" + std::to_string(id)).Status, 204);
  {
    std::lock_guard lock(regens->mu);
    // Neither change started a run beside the blocked one.
    EXPECT_EQ(regens->started, 1);  // no second run beside the blocked one
    EXPECT_EQ(regens->finished, 0);
  }
  regens->release();
  // After release the held run ends, and the two held changes give exactly one more run, so
  // finished reaches 2 and started must then also be 2.
  ASSERT_TRUE(regens->waitFor([&] { return regens->finished == 2; }));
  std::lock_guard lock(regens->mu);
  EXPECT_EQ(regens->started, 2);
  for (size_t i = 0; i < 2; ++i) {
    // Its own 30-second deadline, and it outlived the request's context.
    ASSERT_TRUE(regens->remaining[i].has_value());
    EXPECT_LE(*regens->remaining[i], std::chrono::seconds(30));
    EXPECT_GT(*regens->remaining[i], std::chrono::seconds(20));
    // The run's context was still live after the gate opened, though the request that caused it
    // had long been answered.
    EXPECT_FALSE(regens->endedEarly[i]);
  }
}

TEST_F(DomainsHandlerTest, FailedRegenerationIsLoggedAndTheChangeStands) {
  // Guards lines, which the log callback fills from the background run's thread while the test
  // waits on it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // The callback appends under mu and notifies, so the test can wait for the first line instead of
  // polling.
  platform::log::SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    cv.notify_all();
  });
  {
    std::lock_guard lock(regens->mu);
    // Set before the request, so the run it causes returns this error.
    regens->fail = Error("list domains: boom");
  }
  auto res = call("POST", "/api/v1/domains", R"({"name": "fail.example"})");
  EXPECT_EQ(res.Status, 201);
  // Assigned by the wait below before it is read.
  bool logged;
  {
    std::unique_lock lock(mu);
    logged = cv.wait_for(lock, 60s, [&] { return !lines.empty(); });
  }
  // The output is reset before any ASSERT can return early; otherwise the logger would keep a
  // callback that refers to this test's locals.
  platform::log::ResetOutput();
  ASSERT_TRUE(logged);
  // The first line must be a WARN entry carrying the run's error text, while the 201 and the
  // stored row show that the failure did not undo the change.
  EXPECT_NE(lines[0].find(R"("level":"WARN","msg":"postfix regenerate after domain change failed","error":"list domains: boom")"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(count("SELECT count(*) FROM domains"), 1);
}

TEST(DomainsHandlerRoutes, RegistersTheFiveRoutes) {
  http::Engine engine;
  // Registering routes uses no repository or generator, so nulls are enough here.
  DomainsHandler h(nullptr, nullptr, nullptr);
  auto api = engine.Sub("/api/v1");
  h.Register(api);
  std::vector<std::string> got;
  // Sorting makes the comparison independent of the order of registration.
  for (const auto& r : engine.Routes()) got.push_back(r.Method + " " + r.Pattern);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"DELETE /api/v1/domains/:id", "GET /api/v1/domains",
                                            "GET /api/v1/domains/:id", "POST /api/v1/domains",
                                            "PUT /api/v1/domains/:id"}));
}

// Without an audit repository and a generator the changes still work.
TEST(DomainsHandlerOptional, WorksWithoutAuditAndGenerator) {
  orvane::testing::TestDatabase db;
  DomainsHandler h(domains::New(db.Pool()), nullptr, nullptr);
  http::Request req("POST", "/api/v1/domains");
  req.SetBody(R"({"name":"solo.example"})");
  // Create is called directly, with no server and no X-Actor header, and still stores the row and
  // answers 201.
  auto res = h.Create(req);
  EXPECT_EQ(res.Status, 201) << res.Body;
}

// The adapter runs the real generator: it writes the maps from the table and
// hands its error back.
TEST(PostfixGenerateAdapter, RunsGenerateAndReturnsItsError) {
  orvane::testing::TestDatabase db;
  Context ctx = Context::Background();
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-domains-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory; it returns null on failure.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  auto repo = domains::New(db.Pool());
  domains::Domain d;
  d.Name = "maps.example";
  d.Active = true;
  d.RelayHost = "smtp:[10.0.0.9]";
  ASSERT_TRUE(repo->Create(ctx, d));

  auto gen = std::make_shared<postfix::Generator>();
  gen->Dir = (dir / "postfix.d").string();
  gen->Repo = repo;
  gen->PostmapBinary = "true";  // compiling the map is not this test's concern
  gen->ReloadOnWrite = false;
  // Wraps the generator as the context-to-status callback that the handler takes.
  auto regenerate = PostfixGenerate(gen);
  ASSERT_TRUE(regenerate(ctx));
  std::ifstream in(dir / "postfix.d" / "transport");
  std::stringstream content;
  content << in.rdbuf();
  // A transport map line is the name, a tab and the relay_host, then a line feed, which is why
  // relay_host may not hold blanks or control characters.
  EXPECT_NE(content.str().find("maps.example\tsmtp:[10.0.0.9]\n"), std::string::npos) << content.str();

  ASSERT_TRUE(db.Pool()->Exec(ctx, "DROP TABLE domains CASCADE"));
  auto failed = regenerate(ctx);
  ASSERT_FALSE(failed);
  // The adapter returns the generator's error as is, with its "list domains:" prefix before the
  // database message.
  EXPECT_EQ(failed.error().Text(), R"(list domains: ERROR: relation "domains" does not exist (SQLSTATE 42P01))");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::handlers
