// orvane-api nodes over PostgreSQL streaming replication, end to end: real
// PostgreSQL 15 servers (a primary and streaming replicas), one orvane-api
// per server with the postgres resolver, each in its own mount namespace.
// A replica's orvane-api forwards writes to the URL the primary published
// and answers reads from its own server.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/database/database.hpp"
#include "internal/platform/json/value.hpp"
#include "tests/support/apiserver.hpp"
#include "tests/support/mountns.hpp"
#include "tests/support/replication.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

const std::string kNoPrimary =
    R"({"detail":"no primary URL published in cluster:pg-primary-url","error":"cluster_write_blocked",)"
    "\"hint\":\"Promote a peer to PG primary (UI \xe2\x86\x92 Cluster \xe2\x86\x92 Promote, or orvane-ctl promote).\","
    R"("primary":"","reason":"primary_unknown"})";

Context bg() { return Context::WithTimeout(Context::Background(), 30s); }

// First column of the first row, "" for none; a failure fails the test.
std::string sqlText(const std::string& dsn, std::string_view sql, const database::Params& args = {}) {
  auto pool = database::Open(bg(), dsn);
  if (!pool) {
    ADD_FAILURE() << pool.error().Text();
    return "";
  }
  auto rows = (*pool)->Query(bg(), sql, args);
  (*pool)->Close();
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().Text();
    return "";
  }
  return rows->Empty() ? "" : std::string((*rows)[0].Text(0));
}

// One node: orvane-api with the postgres resolver on server i of the
// replicated set, its own /etc/orvane and /var/lib/orvane, and its URL as
// ORVANE_API_URL.
class Node {
 public:
  Node(const ReplicatedPostgres& pg, int server) : port_(FreeLoopbackPort()), dsn_(pg.DSN(server)) {}

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ApiServer& Api() { return *api_; }
  const TempDir& Etc() const { return etc_; }
  const TempDir& Var() const { return var_; }

  void Start() {
    FixedPaths paths;
    paths.Add("/etc/orvane", etc_.Path()).Add("/var/lib/orvane", var_.Path());
    api_ = std::make_unique<ApiServer>(ApiServerOptions{
        .DBURL = dsn_,
        .Paths = paths,
        .Env = {{"ORVANE_PRIMARY_RESOLVER", "postgres"}, {"ORVANE_API_URL", URL()}},
        .Port = port_,
    });
    ASSERT_TRUE(api_->WaitReady()) << api_->Proc().Stderr();
  }
  void Stop() { api_.reset(); }

  // The same administrator and session keys as on other: what nodes of one
  // cluster share.
  void ShareSignInWith(const Node& other) {
    stdfs::copy(other.etc_ / "secret", etc_ / "secret", stdfs::copy_options::recursive);
    stdfs::copy_file(other.var_ / "setup.json", var_ / "setup.json");
  }

 private:
  TempDir etc_{"orvane-etc"}, var_{"orvane-var"};
  int port_;
  std::string dsn_;
  std::unique_ptr<ApiServer> api_;
};

bool skipWithoutRoot() { return ::geteuid() != 0; }

// orvane-ctl promote on the node of server i.
RunResult promote(const ReplicatedPostgres& pg, int i, const std::string& apiURL) {
  auto r = RunProgram({.Argv = {BinaryPath("orvane-ctl"), "promote"},
                       .Env = {{"ORVANE_DB_URL", pg.DSN(i)}, {"ORVANE_API_URL", apiURL}}},
                      120s);
  if (!r) {
    ADD_FAILURE() << "orvane-ctl did not run: " << r.error().Text();
    return {};
  }
  return *r;
}

TEST(ReplicaNode, ForwardsWritesToThePublishedPrimaryAndAnswersReadsLocally) {
  if (skipWithoutRoot()) GTEST_SKIP() << "needs root for mount namespaces";
  ReplicatedPostgres pg(1);
  Node primary(pg, 0), replica(pg, 1);
  ASSERT_NO_FATAL_FAILURE(primary.Start());
  auto cookie = primary.Api().SetupAndSignIn();
  ASSERT_TRUE(cookie) << cookie.error().Text();
  EXPECT_EQ(sqlText(pg.DSN(0), "SELECT api_url FROM cluster_primary"), primary.URL());
  replica.ShareSignInWith(primary);
  ASSERT_NO_FATAL_FAILURE(replica.Start());
  pg.WaitReplayed(0, 1);

  // The write lands on the primary and comes back through replication.
  auto created = replica.Api().Do("POST", "/api/v1/domains", R"({"name":"forwarded.example"})", *cookie);
  ASSERT_EQ(created.Status, 201) << created.Body;
  EXPECT_EQ(sqlText(pg.DSN(0), "SELECT count(*) FROM domains WHERE name = 'forwarded.example'"), "1");
  pg.WaitReplayed(0, 1);
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT count(*) FROM domains WHERE name = 'forwarded.example'"), "1");

  // Nothing published: the replica refuses writes instead of guessing.
  ASSERT_EQ(sqlText(pg.DSN(0), "DELETE FROM cluster_primary RETURNING api_url"), primary.URL());
  pg.WaitReplayed(0, 1);
  auto blocked = replica.Api().Do("DELETE", "/api/v1/domains/1", {}, *cookie);
  EXPECT_EQ(blocked.Status, 503);
  EXPECT_EQ(blocked.Body, kNoPrimary);

  // Reads never leave the replica: they are answered with the primary's
  // orvane-api gone, while a write finds it unreachable.
  ASSERT_EQ(sqlText(pg.DSN(0), "INSERT INTO cluster_primary (api_url) VALUES ($1) RETURNING api_url",
                    {primary.URL()}),
            primary.URL());
  pg.WaitReplayed(0, 1);
  primary.Stop();
  auto listed = replica.Api().Do("GET", "/api/v1/domains", {}, *cookie);
  EXPECT_EQ(listed.Status, 200);
  EXPECT_NE(listed.Body.find(R"("name":"forwarded.example")"), std::string::npos) << listed.Body;
  auto unreachable = replica.Api().Do("POST", "/api/v1/domains", R"({"name":"lost.example"})", *cookie);
  EXPECT_EQ(unreachable.Status, 503);
  EXPECT_TRUE(unreachable.Body.starts_with(R"({"error":"cluster_write_blocked","reason":"primary_unreachable",)"))
      << unreachable.Body;
  EXPECT_TRUE(unreachable.Body.ends_with(R"(,"primary":")" + primary.URL() + R"(","hint":"Promote a peer to PG primary."})"))
      << unreachable.Body;
  EXPECT_EQ(sqlText(pg.DSN(0), "SELECT count(*) FROM domains WHERE name = 'lost.example'"), "0");
}

TEST(Promote, RefusedWhileThePrimaryAnswersThenTakesOverAndWritesFollowTheNewURL) {
  if (skipWithoutRoot()) GTEST_SKIP() << "needs root for mount namespaces";
  ReplicatedPostgres pg(2);
  Node primary(pg, 0), first(pg, 1), second(pg, 2);
  ASSERT_NO_FATAL_FAILURE(primary.Start());
  auto cookie = primary.Api().SetupAndSignIn();
  ASSERT_TRUE(cookie) << cookie.error().Text();
  for (Node* n : {&first, &second}) {
    n->ShareSignInWith(primary);
    ASSERT_NO_FATAL_FAILURE(n->Start());
  }
  pg.WaitReplayed(0, 1);
  pg.WaitReplayed(0, 2);

  // The old primary still answers: nothing changes.
  auto refused = promote(pg, 1, first.URL());
  EXPECT_EQ(refused.Status.Code, 1);
  EXPECT_EQ(refused.Stdout, "");
  EXPECT_EQ(refused.Stderr, "promote: the primary at " + primary.URL() +
                                " still answers (GET /healthz: 200); stop it first, or pass --force if its "
                                "database is lost\n");
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT pg_is_in_recovery()::text"), "true");
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT api_url FROM cluster_primary"), primary.URL());

  // The primary's node goes down; the first replica takes over.
  primary.Stop();
  pg.Stop(0);
  auto done = promote(pg, 1, first.URL());
  ASSERT_EQ(done.Status.Code, 0) << done.Stderr;
  EXPECT_TRUE(done.Stdout.starts_with("promoted: this node's database is the primary and accepts writes\n"
                                      "published primary API URL: " + first.URL() + "\n"))
      << done.Stdout;
  EXPECT_NE(done.Stdout.find("former primary (" + primary.URL() + ")"), std::string::npos) << done.Stdout;
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT pg_is_in_recovery()::text"), "false");
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT api_url FROM cluster_primary"), first.URL());

  // Its running orvane-api now handles writes itself.
  auto local = first.Api().Do("POST", "/api/v1/domains", R"({"name":"after-promote.example"})", *cookie);
  EXPECT_EQ(local.Status, 201) << local.Body;

  // The second replica, re-pointed at the new primary, reads the new URL
  // through replication and forwards there.
  pg.Follow(2, 1);
  pg.WaitReplayed(1, 2);
  EXPECT_EQ(sqlText(pg.DSN(2), "SELECT api_url FROM cluster_primary"), first.URL());
  auto forwarded = second.Api().Do("POST", "/api/v1/domains", R"({"name":"forwarded-to-new.example"})", *cookie);
  ASSERT_EQ(forwarded.Status, 201) << forwarded.Body;
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT count(*) FROM domains WHERE name = 'forwarded-to-new.example'"), "1");
  pg.WaitReplayed(1, 2);
  EXPECT_EQ(sqlText(pg.DSN(2), "SELECT count(*) FROM domains WHERE name LIKE '%.example'"), "2");

  // Once promoted, there is nothing left to promote.
  auto again = promote(pg, 1, first.URL());
  EXPECT_EQ(again.Status.Code, 1);
  EXPECT_EQ(again.Stderr,
            "promote: this node's database is not a replica (pg_is_in_recovery() is false); nothing to promote\n");
}

// The registry both nodes keep: the primary's node and the replica's.
std::string twoNodeRegistry(const Node& primary, const Node& replica) {
  return R"({"local_node_id":"","nodes":[)"
         R"({"id":"n-0000000000000001","fqdn":"gw1.example.org","api_url":")" + primary.URL() +
         R"(","role":"primary","joined_at":"2024-06-03T09:15:00Z","last_seen":"2024-06-03T09:15:00Z"},)"
         R"({"id":"n-0000000000000002","fqdn":"gw2.example.org","api_url":")" + replica.URL() +
         R"(","role":"replica","joined_at":"2024-06-03T09:15:00Z","last_seen":"2024-06-03T09:15:00Z"}],"tokens":null})";
}

TEST(ReplicationView, RoleLagAndSlotThenPromotionThroughTheAPI) {
  if (skipWithoutRoot()) GTEST_SKIP() << "needs root for mount namespaces";
  ReplicatedPostgres pg(1);
  Node primary(pg, 0), replica(pg, 1);
  for (Node* n : {&primary, &replica}) WriteFile(n->Var() / "cluster.json", twoNodeRegistry(primary, replica));
  ASSERT_NO_FATAL_FAILURE(primary.Start());
  auto cookie = primary.Api().SetupAndSignIn();
  ASSERT_TRUE(cookie) << cookie.error().Text();
  replica.ShareSignInWith(primary);
  ASSERT_NO_FATAL_FAILURE(replica.Start());
  // The replica streams through the slot named after its node.
  const std::string slot = "orvane_n_0000000000000002";
  pg.Follow(1, 0, slot);
  ASSERT_EQ(primary.Api().Do("POST", "/api/v1/domains", R"({"name":"before-promote.example"})", *cookie).Status, 201);
  pg.WaitReplayed(0, 1);

  EXPECT_EQ(replica.Api().Do("GET", "/api/v1/cluster/database").Status, 401);
  auto seen = replica.Api().Do("GET", "/api/v1/cluster/database", {}, *cookie);
  ASSERT_EQ(seen.Status, 200) << seen.Body;
  auto v = platform::json::Parse(seen.Body);
  ASSERT_TRUE(v) << seen.Body;
  EXPECT_EQ(v->Find("role")->AsString(), "replica") << seen.Body;
  EXPECT_EQ(v->Find("primary_url")->AsString(), primary.URL());
  EXPECT_EQ(v->Find("node_id")->AsString(), "n-0000000000000002");
  const auto* own = v->Find("replica");
  ASSERT_TRUE(own) << seen.Body;
  EXPECT_TRUE(own->Find("streaming") && own->Find("streaming")->AsBool()) << seen.Body;
  EXPECT_EQ(own->Find("lag_bytes")->AsInt64(), 0) << seen.Body;
  // Replayed the domain's transaction moments ago.
  ASSERT_TRUE(own->Find("replay_delay_ms") && own->Find("replay_delay_ms")->AsInt64()) << seen.Body;
  EXPECT_LT(*own->Find("replay_delay_ms")->AsInt64(), 60000) << seen.Body;

  seen = primary.Api().Do("GET", "/api/v1/cluster/database", {}, *cookie);
  ASSERT_EQ(seen.Status, 200) << seen.Body;
  v = platform::json::Parse(seen.Body);
  ASSERT_TRUE(v) << seen.Body;
  EXPECT_EQ(v->Find("role")->AsString(), "primary") << seen.Body;
  ASSERT_EQ(v->Find("nodes")->Items().size(), 2u) << seen.Body;
  const auto& second = v->Find("nodes")->Items()[1];
  EXPECT_EQ(second.Find("role")->AsString(), "replica") << seen.Body;
  ASSERT_TRUE(second.Find("slot")) << seen.Body;
  EXPECT_EQ(second.Find("slot")->Find("name")->AsString(), slot);
  EXPECT_TRUE(second.Find("slot")->Find("streaming")->AsBool()) << seen.Body;

  // Refused while the primary answers; taken once it is gone.
  auto refused = replica.Api().Do("POST", "/api/v1/cluster/promote", "", *cookie);
  EXPECT_EQ(refused.Status, 409);
  EXPECT_NE(refused.Body.find(R"("reason":"primary_still_answers")"), std::string::npos) << refused.Body;
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT pg_is_in_recovery()::text"), "true");
  primary.Stop();
  pg.Stop(0);
  auto promoted = replica.Api().Do("POST", "/api/v1/cluster/promote", "", *cookie);
  ASSERT_EQ(promoted.Status, 200) << promoted.Body;
  EXPECT_EQ(promoted.Body, R"({"former_primary":")" + primary.URL() + R"(","former_primary_answered":false,)"
                           R"("primary_url":")" + replica.URL() + R"("})");
  auto written = replica.Api().Do("POST", "/api/v1/domains", R"({"name":"after-api-promote.example"})", *cookie);
  EXPECT_EQ(written.Status, 201) << written.Body;
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT count(*) FROM domains WHERE name LIKE '%promote.example'"), "2");
  seen = replica.Api().Do("GET", "/api/v1/cluster/database", {}, *cookie);
  EXPECT_NE(seen.Body.find(R"({"role":"primary",)"), std::string::npos) << seen.Body;
}

}  // namespace
}  // namespace orvane::testing
