// POST /api/v1/cluster/replication over a temporary registry and a real
// PostgreSQL database, served by the real engine. Roles and slots are
// cluster-wide, so each test uses a node id of its own and drops them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/handlers/replication.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/cluster/cluster.hpp"
#include "internal/services/replication/replication.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace crypto = platform::crypto;

// Drives the replication grant endpoint through the engine. Each test uses a registered node, a
// join token from the temporary cluster store and a live database. It then reads pg_roles,
// pg_authid and pg_replication_slots to see what was created. ReplicationEnv owns the temp dir,
// store, database, engine and handler; its constructor mounts the handler's routes under /api/v1,
// and its destructor drops the slot and role named after its node id. Tests issue one fresh token
// per request and use tokenLeft to see whether the handler spent it, which shows how far a refused
// request got. bg gives each database call a 30-second deadline.
Context bg() { return Context::WithTimeout(Context::Background(), 30s); }

// Eight random bytes hex-encoded give "n-" plus 16 hex digits. The refusal cases show that an
// uppercase variant of this shape is refused as a bad node id.
std::string randomNodeID() {
  auto b = crypto::RandomBytes(8);
  return "n-" + crypto::HexEncode(b ? *b : std::string(8, '\0'));
}

struct ReplicationEnv {
  testing::TempDir dir;
  // Members are built in declaration order, so dir must stay above store, which is rooted inside
  // it, and db must stay above handler, which takes its pool.
  std::shared_ptr<cluster::Store> store = std::make_shared<cluster::Store>(dir / "var/lib/orvane");
  testing::TestDatabase db;
  const std::string nodeID = randomNodeID();
  http::Engine engine;
  ReplicationHandler handler;

  // withPool false hands the handler a null pool for the 503 test; the test database still exists,
  // so the destructor can clean up through it.
  explicit ReplicationEnv(bool withPool = true)
      : handler(store, withPool ? db.Pool() : nullptr, replication::Address{"db.example.org", 6432}) {
    auto api = engine.Sub("/api/v1");
    handler.Register(api);
  }
  // Runs for every test, including ones that never reached a grant, so both statements discard
  // their results. The role name is spliced into the text because DROP ROLE takes no bind
  // parameters.
  ~ReplicationEnv() {
    (void)db.Pool()->Exec(bg(), "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = $1",
                          {replication::SlotName(nodeID)});
    (void)db.Pool()->Exec(bg(), "DROP ROLE IF EXISTS " + replication::RoleName(nodeID));
  }

  // Served in process by the engine, with no network listener.
  http::Response post(std::string body) {
    http::Request req("POST", "/api/v1/cluster/replication");
    req.SetBody(std::move(body));
    return engine.Serve(req);
  }
  // A failed issue is recorded by EXPECT_TRUE, but the test carries on with an empty token.
  std::string token() {
    auto t = store->IssueJoinToken("test", "");
    EXPECT_TRUE(t);
    return t ? t->Token : "";
  }
  // ASSERT_TRUE needs a void function; a failed registration returns from this helper only, and
  // the calling test keeps running.
  void registerNode(const std::string& id) {
    cluster::Node n;
    n.ID = id;
    n.APIURL = "https://n.example.com";
    ASSERT_TRUE(store->RegisterNode({}, n));
  }
  // Reports false when the state can't be loaded or has no token list, so an unreadable store
  // reads the same as a spent token.
  bool tokenLeft(const std::string& t) {
    auto st = store->Load();
    if (!st || !st->Tokens) return false;
    for (const auto& tok : *st->Tokens)
      if (tok.Token == t) return true;
    return false;
  }
  // Returns the first column as text, "NULL" for SQL NULL, or the error text when the query fails,
  // so equality checks print the database error instead of a blank.
  std::string sql(std::string_view q, const database::Params& args = {}) {
    auto row = db.Pool()->QueryRow(bg(), q, args);
    if (!row) return row.error().Text();
    return row->IsNull(0) ? "NULL" : std::string(row->Text(0));
  }
};

std::string body(std::string_view token, std::string_view id) {
  return json::Object{{"node_id", id}, {"token", token}}.Encode();
}
std::string errorBody(std::string_view text) { return json::Object{{"error", text}}.Encode(); }

TEST(ReplicationHandler, RefusalsAndWhetherTheTokenIsSpent) {
  ReplicationEnv env;
  const std::string registered = env.nodeID;
  env.registerNode(registered);
  struct Case {
    std::string name;
    std::string body;  // "{TOKEN}" stands for a fresh token
    int status;
    std::string answer;
    bool spent;
  };
  const std::string badID = std::string(replication::kBadNodeID.text);
  // The spent column shows the order of checks: decode, field and token refusals leave the token,
  // while a well-formed but unregistered id is refused only after its token was consumed.
  const Case cases[] = {
      {"not JSON", "{", 400, "", false},
      {"no node id", R"({"token":"{TOKEN}"})", 400,
       "Key: 'replicationRequest.NodeID' Error:Field validation for 'NodeID' failed on the 'required' tag", false},
      {"node id of another form", body("{TOKEN}", "n-0123456789ABCDEF"), 400, badID, false},
      {"quote in the node id", body("{TOKEN}", "n-01234567\"9abcdef"), 400, badID, false},
      {"unknown token", body("nope", registered), 401, "invalid join token", false},
      {"node not registered here", body("{TOKEN}", "n-ffffffffffffffff"), 400, "unknown node id", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh token per case, so one case spending its token can't affect the next.
    const std::string t = env.token();
    std::string b = c.body;
    // 7 is the length of "{TOKEN}"; only the first occurrence is replaced, and no body holds more
    // than one.
    if (auto at = b.find("{TOKEN}"); at != std::string::npos) b.replace(at, 7, t);
    auto res = env.post(b);
    EXPECT_EQ(res.Status, c.status) << res.Body;
    // An empty answer checks the status only, as for the undecodable body.
    if (!c.answer.empty()) {
      EXPECT_EQ(res.Body, errorBody(c.answer));
    }
    EXPECT_EQ(env.tokenLeft(t), !c.spent);
  }
  // Nothing was made for any of them.
  EXPECT_EQ(env.sql("SELECT count(*) FROM pg_roles WHERE rolname LIKE 'orvane_repl_n_%' AND rolname = $1",
                    {replication::RoleName(registered)}),
            "0");
}

TEST(ReplicationHandler, GrantsRoleAndSlotThenRenewsThePassword) {
  ReplicationEnv env;
  env.registerNode(env.nodeID);
  const std::string role = replication::RoleName(env.nodeID), slot = replication::SlotName(env.nodeID);

  std::string lastPassword;
  // The first round creates the role and slot, and the second must keep them and issue a new
  // password; lastPassword starts empty, so round 0 compares against nothing.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string t = env.token();
    auto res = env.post(body(t, env.nodeID));
    ASSERT_EQ(res.Status, 200) << res.Body;
    auto v = json::Parse(res.Body);
    ASSERT_TRUE(v) << res.Body;
    std::vector<std::string> keys;
    for (const auto& m : v->Members()) keys.push_back(m.Key);
    EXPECT_EQ(keys, (std::vector<std::string>{"user", "password", "slot", "host", "port"}));
    EXPECT_EQ(v->Find("user")->AsString(), role);
    EXPECT_EQ(v->Find("slot")->AsString(), slot);
    EXPECT_EQ(v->Find("host")->AsString(), "db.example.org");
    EXPECT_EQ(v->Find("port")->Encode(), "6432");
    const std::string password = v->Find("password")->AsString();
    EXPECT_EQ(password.size(), 43u);
    EXPECT_NE(password, lastPassword);
    lastPassword = password;
    // Each successful grant consumes its token.
    EXPECT_FALSE(env.tokenLeft(t));

    EXPECT_EQ(env.sql("SELECT rolcanlogin AND rolreplication AND NOT rolsuper AND NOT rolcreaterole "
                      "FROM pg_roles WHERE rolname = $1",
                      {role}),
              "t");
    // The server keeps a verifier of exactly this password.
    const std::string stored = env.sql("SELECT rolpassword FROM pg_authid WHERE rolname = $1", {role});
    ASSERT_TRUE(stored.starts_with("SCRAM-SHA-256$4096:")) << stored;
    // The prefix "SCRAM-SHA-256$4096:" is 19 characters, so the salt runs from index 19 to the
    // next '$'. For "SCRAM-SHA-256$4096:abc=$rest" it yields "abc=".
    const std::string saltB64 = stored.substr(19, stored.find('$', 19) - 19);
    auto salt = crypto::Base64Decode(saltB64, crypto::Alphabet::Std, crypto::Padding::With);
    ASSERT_TRUE(salt) << stored;
    // Rebuilding the verifier from the returned password, the stored salt and 4096 iterations must
    // reproduce the stored text exactly.
    EXPECT_EQ(stored, replication::ScramVerifier(password, *salt, 4096));
    // One slot, kept across grants, not holding WAL before a replica uses it.
    EXPECT_EQ(env.sql("SELECT count(*)::text || ' ' || slot_type || ' ' || coalesce(restart_lsn::text, 'none') "
                      "FROM pg_replication_slots WHERE slot_name = $1 GROUP BY slot_type, restart_lsn",
                      {slot}),
              "1 physical none");
  }
  // The statement texts never carried the password.
  EXPECT_EQ(env.sql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%' || $1 || '%' AND pid <> pg_backend_pid()",
                    {lastPassword}),
            "0");
}

// With a null pool the handler answers 503 and leaves the token unspent, so the database check
// comes before token use.
TEST(ReplicationHandler, WithoutDatabase503BeforeTheToken) {
  ReplicationEnv env(false);
  env.registerNode(env.nodeID);
  const std::string t = env.token();
  auto res = env.post(body(t, env.nodeID));
  EXPECT_EQ(res.Status, 503) << res.Body;
  EXPECT_NE(res.Body.find("database_unavailable"), std::string::npos) << res.Body;
  EXPECT_TRUE(env.tokenLeft(t));
}

}  // namespace
}  // namespace orvane::handlers
