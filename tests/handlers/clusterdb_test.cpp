// GET /api/v1/cluster/database and POST /api/v1/cluster/promote over a
// temporary registry and real PostgreSQL servers: a fresh database of the
// test server (a primary), and a streaming primary and replica for the
// replica's view and its promotion. Slots are server-wide, so node ids are
// random and their slots dropped afterwards.
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/handlers/clusterdb.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/cluster/cluster.hpp"
#include "internal/services/cluster/slots.hpp"
#include "internal/services/replication/promote.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/replication.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace crypto = platform::crypto;

// Each call makes a fresh context with its own 60-second deadline.
Context bg() { return Context::WithTimeout(Context::Background(), 60s); }

// Eight random bytes in hex give "n-" plus 16 hex digits, the same shape as "n-0000000000000001".
// If RandomBytes fails, the id is all zeros.
std::string randomNodeID() {
  auto b = crypto::RandomBytes(8);
  return "n-" + crypto::HexEncode(b ? *b : std::string(8, '\0'));
}

// Throws with the error text, so a connection failure aborts the test.
std::shared_ptr<database::Pool> open(const std::string& dsn) {
  auto p = database::Open(bg(), dsn);
  if (!p) throw std::runtime_error(p.error().Text());
  return *p;
}

// First column of the first row as text, "NULL" for NULL, the error text on
// failure.
std::string sql(database::Pool& pool, std::string_view q, const database::Params& args = {}) {
  // Errors come back as text, so a failed query shows up in the comparison message.
  auto row = pool.QueryRow(bg(), q, args);
  if (!row) return row.error().Text();
  return row->IsNull(0) ? "NULL" : std::string(row->Text(0));
}

// The handler on one database, with a registry of its own.
struct DBEnv {
  testing::TempDir dir;
  std::shared_ptr<cluster::Store> store = std::make_shared<cluster::Store>(dir / "var/lib/orvane");
  http::Engine engine;
  // The handler is optional so it can be built in the constructor body, where store and engine
  // already exist. ProbeTimeout bounds the health probe of the published primary.
  std::optional<ClusterDatabaseHandler> handler;

  DBEnv(std::shared_ptr<database::Pool> pool, std::string apiURL, std::shared_ptr<audit::Repo> audit = nullptr) {
    handler.emplace(ClusterDatabaseHandler::Deps{
        .Store = store, .Pool = std::move(pool), .Audit = std::move(audit), .APIURL = std::move(apiURL),
        .ProbeTimeout = 2s});
    auto api = engine.Sub("/api/v1");
    handler->Register(api);
  }
  // Every node is stored with role "replica". The roles in the answers below are worked out by the
  // handler instead.
  void addNode(const std::string& id, const std::string& apiURL) {
    cluster::Node n;
    n.ID = id;
    n.APIURL = apiURL;
    n.Role = "replica";
    ASSERT_TRUE(store->RegisterNode({}, n));
  }
  http::Response serve(std::string method, std::string target, std::string body = "") {
    http::Request req(std::move(method), std::move(target));
    req.SetBody(std::move(body));
    return engine.Serve(req);
  }
};

std::string errorBody(std::string_view text) { return json::Object{{"error", text}}.Encode(); }

std::string refusal(std::string_view reason, std::string_view text) {
  return json::Object{{"error", text}, {"reason", reason}}.Encode();
}

// The slot is created with WAL reserved at once, so it has a lag to report. DropSlot's destructor
// drops it even when an assertion ends the test early, and it ignores the result.
TEST(ClusterDatabaseHandler, PrimaryShowsEachNodesSlotAndRefusesToPromote) {
  testing::TestDatabase db;
  // The nodes are listed by id: the replica's must sort before the newcomer's.
  std::string replica = randomNodeID(), newcomer = randomNodeID();
  // The swap makes the replica's node entry index 1 in the sorted list.
  if (newcomer < replica) std::swap(replica, newcomer);
  const std::string self = "https://gw1.example.org";
  const std::string slot = cluster::SlotName(replica);
  ASSERT_EQ(sql(*db.Pool(), "SELECT slot_name FROM pg_create_physical_replication_slot($1, true)", {slot}), slot);
  struct DropSlot {
    std::shared_ptr<database::Pool> pool;
    std::string slot;
    ~DropSlot() { (void)pool->Exec(bg(), "SELECT pg_drop_replication_slot($1)", {slot}); }
  } dropSlot{db.Pool(), slot};
  ASSERT_EQ(sql(*db.Pool(), "INSERT INTO cluster_primary (api_url) VALUES ($1) RETURNING api_url", {self}), self);

  // The handler's own URL has a trailing slash, while the stored primary row does not. The node at
  // the primary URL is still reported as this node and as primary, and api_url keeps the slash.
  DBEnv env(db.Pool(), self + "/");
  env.addNode("n-0000000000000001", self);
  env.addNode(replica, "https://gw2.example.org");
  env.addNode(newcomer, "https://gw3.example.org");
  auto res = env.serve("GET", "/api/v1/cluster/database");
  ASSERT_EQ(res.Status, 200) << res.Body;
  auto v = json::Parse(res.Body);
  ASSERT_TRUE(v) << res.Body;
  // The slot holds WAL from its creation on; nothing streams through it.
  const auto* lag = v->Find("nodes") ? &v->Find("nodes")->Items() : nullptr;
  ASSERT_TRUE(lag && lag->size() == 3) << res.Body;
  const auto* held = (*lag)[1].Find("slot") ? (*lag)[1].Find("slot")->Find("lag_bytes") : nullptr;
  ASSERT_TRUE(held && held->AsInt64() && *held->AsInt64() >= 0) << res.Body;
  // The held WAL size is not known in advance, so it is read back and spliced into the expected
  // body.
  const std::string heldBytes = std::to_string(*held->AsInt64());
  EXPECT_EQ(res.Body, R"({"role":"primary","api_url":"https://gw1.example.org/","primary_url":"https://gw1.example.org",)"
                      R"("node_id":"n-0000000000000001","nodes":[)"
                      R"({"node_id":"n-0000000000000001","role":"primary","this_node":true},)"
                      R"({"node_id":")" + replica + R"(","role":"replica","this_node":false,"slot":{"name":")" + slot +
                          R"(","exists":true,"streaming":false,"lag_bytes":)" + heldBytes + R"(}},)"
                      R"({"node_id":")" + newcomer + R"(","role":"unknown","this_node":false,"slot":{"name":")" +
                          cluster::SlotName(newcomer) + R"(","exists":false,"streaming":false}}]})");

  struct Case {
    std::string name, body;
    int status;
    std::string answer;  // "" = only the status is checked
  };
  // Bodies that cannot be decoded fail with 400 before the role check. On a primary, force does
  // not get past the not-a-replica refusal.
  const Case cases[] = {
      {"not JSON", "{", 400, ""},
      {"force of the wrong type", R"({"force":"yes"})", 400, ""},
      {"no body", "", 409, refusal(kReasonNotAReplica, replication::kNotAReplica.text)},
      {"forced", R"({"force":true})", 409, refusal(kReasonNotAReplica, replication::kNotAReplica.text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = env.serve("POST", "/api/v1/cluster/promote", c.body);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    if (!c.answer.empty()) EXPECT_EQ(r.Body, c.answer);
  }
  // The refused promotions left the published primary unchanged.
  EXPECT_EQ(sql(*db.Pool(), "SELECT api_url FROM cluster_primary"), self);
}

// Without a pool, GET still answers 200 with role "unknown" and an error text, while promote
// answers 503.
TEST(ClusterDatabaseHandler, WithoutDatabaseOrOwnURL) {
  DBEnv none(nullptr, "https://gw1.example.org");
  auto res = none.serve("GET", "/api/v1/cluster/database");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"role":"unknown","error":"no database connection","api_url":"https://gw1.example.org",)"
                      R"("primary_url":"","nodes":null})");
  res = none.serve("POST", "/api/v1/cluster/promote");
  EXPECT_EQ(res.Status, 503);
  EXPECT_TRUE(res.Body.starts_with(R"({"error":"database_unavailable")")) << res.Body;

  testing::TestDatabase db;
  // A missing or scheme-less own URL is refused with 503 even when forced.
  for (const auto& [url, answer] : std::vector<std::pair<std::string, std::string>>{
           {"", "this node's API URL is unknown: set ORVANE_API_URL"},
           {"gw1.example.org:8080", "API URL \"gw1.example.org:8080\": not http or https"},
       }) {
    SCOPED_TRACE(url);
    DBEnv env(db.Pool(), url);
    auto r = env.serve("POST", "/api/v1/cluster/promote", R"({"force":true})");
    EXPECT_EQ(r.Status, 503);
    EXPECT_EQ(r.Body, errorBody(answer));
  }
}

TEST(ClusterDatabaseHandler, ReplicaShowsItsLagAndIsPromotedOnlyWhenThePrimaryIsGoneOrForced) {
  // Server 0 is the primary, and Follow makes server 1 stream from it through the replica node's
  // slot.
  testing::ReplicatedPostgres pg(1);
  // The published primary's API: something that answers /healthz.
  http::Engine primaryAPI;
  // Lets the promote probe find the published primary alive.
  primaryAPI.GET("/healthz", [](http::Request&) { return http::Response::JSON(200, R"({"status":"ok"})"); });
  testing::LiveServer live(primaryAPI);
  live.Start();
  auto primaryPool = open(pg.DSN(0)), replicaPool = open(pg.DSN(1));
  ASSERT_EQ(sql(*primaryPool, "INSERT INTO cluster_primary (api_url) VALUES ($1) RETURNING api_url", {live.URL()}),
            live.URL());

  const std::string replicaID = randomNodeID(), replicaURL = "http://gw2.example.org:8080";
  pg.Follow(1, 0, cluster::SlotName(replicaID));
  // Waiting for replay makes the replica's lag 0 and its receive and replay positions equal.
  pg.WaitReplayed(0, 1);
  // Only the replica's handler gets an audit repository, and the promotion is audited there.
  DBEnv onPrimary(primaryPool, live.URL()), onReplica(replicaPool, replicaURL, audit::New(replicaPool));
  // Both registries hold the same two nodes.
  for (auto* e : {&onPrimary, &onReplica}) {
    e->addNode("n-0000000000000001", live.URL());
    e->addNode(replicaID, replicaURL);
  }

  // The replica: its own role and lag; the primary is the node at the
  // published URL.
  auto res = onReplica.serve("GET", "/api/v1/cluster/database");
  ASSERT_EQ(res.Status, 200) << res.Body;
  auto v = json::Parse(res.Body);
  ASSERT_TRUE(v) << res.Body;
  EXPECT_EQ(v->Find("role")->AsString(), "replica") << res.Body;
  EXPECT_EQ(v->Find("primary_url")->AsString(), live.URL());
  EXPECT_EQ(v->Find("node_id")->AsString(), replicaID);
  const auto* local = v->Find("replica");
  ASSERT_TRUE(local) << res.Body;
  EXPECT_TRUE(local->Find("streaming") && local->Find("streaming")->AsBool() == true) << res.Body;
  EXPECT_EQ(local->Find("lag_bytes")->AsInt64(), 0) << res.Body;
  EXPECT_FALSE(local->Find("receive_lsn")->AsString().empty()) << res.Body;
  EXPECT_EQ(local->Find("receive_lsn")->AsString(), local->Find("replay_lsn")->AsString()) << res.Body;
  ASSERT_TRUE(local->Find("replay_delay_ms") && local->Find("replay_delay_ms")->AsInt64()) << res.Body;
  EXPECT_GE(*local->Find("replay_delay_ms")->AsInt64(), 0);
  const auto& nodes = v->Find("nodes")->Items();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Find("role")->AsString(), "primary");
  EXPECT_EQ(nodes[1].Find("role")->AsString(), "replica");
  EXPECT_TRUE(nodes[1].Find("this_node")->AsBool());
  EXPECT_EQ(nodes[1].Find("slot"), nullptr) << "slots live on the primary: " << res.Body;

  // The primary: the replica streams through its node's slot.
  res = onPrimary.serve("GET", "/api/v1/cluster/database");
  ASSERT_EQ(res.Status, 200) << res.Body;
  v = json::Parse(res.Body);
  ASSERT_TRUE(v) << res.Body;
  EXPECT_EQ(v->Find("role")->AsString(), "primary");
  const auto* slot = v->Find("nodes")->Items()[1].Find("slot");
  ASSERT_TRUE(slot) << res.Body;
  EXPECT_EQ(slot->Find("name")->AsString(), cluster::SlotName(replicaID));
  EXPECT_TRUE(slot->Find("exists")->AsBool());
  EXPECT_TRUE(slot->Find("streaming")->AsBool()) << res.Body;
  EXPECT_EQ(slot->Find("state")->AsString(), "streaming");
  ASSERT_TRUE(slot->Find("lag_bytes") && slot->Find("lag_bytes")->AsInt64()) << res.Body;
  EXPECT_GE(*slot->Find("lag_bytes")->AsInt64(), 0);
  // The lag stays under 1 MiB (1 << 20 bytes).
  EXPECT_LT(*slot->Find("lag_bytes")->AsInt64(), 1 << 20);

  // The published primary answers: refused, nothing changes.
  res = onReplica.serve("POST", "/api/v1/cluster/promote", R"({"force":false})");
  EXPECT_EQ(res.Status, 409);
  EXPECT_EQ(res.Body, refusal(kReasonPrimaryAnswers, "the primary at " + live.URL() +
                                                         " still answers (GET /healthz: 200); stop it first, or "
                                                         "promote with force if its database is lost"));
  EXPECT_EQ(sql(*replicaPool, "SELECT pg_is_in_recovery()::text"), "true");

  // Forced: promoted, this node's URL published, the promotion audited.
  res = onReplica.serve("POST", "/api/v1/cluster/promote", R"({"force":true})");
  ASSERT_EQ(res.Status, 200) << res.Body;
  const std::string promoted = json::Object{
      {"former_primary", live.URL()}, {"former_primary_answered", true}, {"primary_url", replicaURL}}.Encode();
  EXPECT_EQ(res.Body, promoted);
  EXPECT_EQ(sql(*replicaPool, "SELECT pg_is_in_recovery()::text"), "false");
  EXPECT_EQ(sql(*replicaPool, "SELECT api_url FROM cluster_primary"), replicaURL);
  EXPECT_EQ(sql(*replicaPool, "SELECT subject FROM audit_log WHERE action = 'cluster.promote'"), replicaURL);
  res = onReplica.serve("GET", "/api/v1/cluster/database");
  v = json::Parse(res.Body);
  ASSERT_TRUE(v) << res.Body;
  EXPECT_EQ(v->Find("role")->AsString(), "primary");
  EXPECT_EQ(v->Find("primary_url")->AsString(), replicaURL);

  // Once promoted, the node is no longer a replica, so a second promotion is refused.
  res = onReplica.serve("POST", "/api/v1/cluster/promote");
  EXPECT_EQ(res.Status, 409);
  EXPECT_EQ(res.Body, refusal(kReasonNotAReplica, replication::kNotAReplica.text));
  primaryPool->Close();
  replicaPool->Close();
}

}  // namespace
}  // namespace orvane::handlers
