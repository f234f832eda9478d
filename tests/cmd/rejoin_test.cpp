// orvane-ctl rejoin and cluster-leave against real PostgreSQL 15 streaming
// replication: a former primary made a replica of the promoted node (by
// pg_rewind, or by a fresh copy when its history cannot be rewound), and a
// replica leaving the cluster. orvane-api nodes run as in
// replication_test.cpp, each in its own mount namespace.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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
namespace json = platform::json;

// Each call makes a fresh 30-second deadline, so every open and query in the helpers below gets
// its own full timeout instead of sharing one.
Context bg() { return Context::WithTimeout(Context::Background(), 30s); }

// First column of the first row, "" for none; a failure fails the test.
std::string sqlText(const std::string& dsn, std::string_view sql, const database::Params& args = {}) {
  // A new pool per call, closed before returning, means no connection carries over to a server
  // that has since been stopped, restarted or promoted.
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
  // An empty result and a NULL first column both come back as "". So kDomainNames, where
  // string_agg over no rows gives NULL, reads "" for an empty table.
  return rows->Empty() || (*rows)[0].IsNull(0) ? "" : std::string((*rows)[0].Text(0));
}

// The error of a statement expected to fail; "" when it succeeded.
std::string sqlError(const std::string& dsn, std::string_view sql) {
  // Unlike sqlText, a failure here is returned as text and does not fail the test, because a
  // refused statement is what callers look for.
  auto pool = database::Open(bg(), dsn);
  if (!pool) return pool.error().Text();
  auto r = (*pool)->Exec(bg(), sql);
  (*pool)->Close();
  // Success gives "", which is why callers compare against "" to assert that a statement worked.
  return r ? "" : r.error().Text();
}

// orvane-api with the postgres resolver on server i, as in
// replication_test.cpp.
class Node {
 public:
  // The port is chosen up front because URL() must already be known in Start, where it becomes
  // ORVANE_API_URL.
  Node(const ReplicatedPostgres& pg, int server) : port_(FreeLoopbackPort()), dsn_(pg.DSN(server)) {}

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ApiServer& Api() { return *api_; }

  // Api() is usable only after this; api_ is null until then. The ASSERT inside a void method only
  // returns from Start, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Start() {
    FixedPaths paths;
    // /etc/orvane and /var/lib/orvane map to this node's own temporary folders, so two nodes on
    // one machine keep separate state.
    paths.Add("/etc/orvane", etc_.Path()).Add("/var/lib/orvane", var_.Path());
    api_ = std::make_unique<ApiServer>(ApiServerOptions{
        .DBURL = dsn_,
        .Paths = paths,
        .Env = {{"ORVANE_PRIMARY_RESOLVER", "postgres"}, {"ORVANE_API_URL", URL()}},
        .Port = port_,
    });
    ASSERT_TRUE(api_->WaitReady()) << api_->Proc().Stderr();
  }

  // Copies the other node's secret folder and setup.json, so a cookie from signing in on one node
  // is accepted here. Callers run it before Start, and copy_file throws if setup.json already
  // exists.
  void ShareSignInWith(const Node& other) {
    stdfs::copy(other.etc_ / "secret", etc_ / "secret", stdfs::copy_options::recursive);
    stdfs::copy_file(other.var_ / "setup.json", var_ / "setup.json");
  }

 private:
  // The folders are declared before api_, so they are destroyed after the server that uses them.
  TempDir etc_{"orvane-etc"}, var_{"orvane-var"};
  int port_;
  std::string dsn_;
  std::unique_ptr<ApiServer> api_;
};

bool skipWithoutRoot() { return ::geteuid() != 0; }

// Prepends the orvane-ctl binary and allows 240 seconds, because rejoin may run pg_rewind or make
// a whole new copy. A program that could not run records a failure and returns an empty RunResult.
RunResult ctl(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
  args.insert(args.begin(), BinaryPath("orvane-ctl"));
  auto r = RunProgram({.Argv = std::move(args), .Env = std::move(env)}, 240s);
  if (!r) {
    ADD_FAILURE() << "orvane-ctl did not run: " << r.error().Text();
    return {};
  }
  return *r;
}

// orvane-ctl rejoin on the node of server i, its server started and stopped
// through the fixture's control script.
RunResult rejoin(const ReplicatedPostgres& pg, int i, const std::string& primaryConninfo, std::string_view slotFlag,
                 std::string_view slotValue) {
  // The control script's stop and start commands let orvane-ctl stop and start this node's
  // PostgreSQL itself. ORVANE_DB_URL points at the node's own server.
  const std::string script = pg.ControlScript(i);
  return ctl({"rejoin", "--primary-conninfo", primaryConninfo, std::string(slotFlag), std::string(slotValue),
              "--pgdata", pg.DataDir(i), "--pg-stop", script + " stop", "--pg-start", script + " start"},
             {{"ORVANE_DB_URL", pg.DSN(i)}});
}

// The domain names, ordered and joined with commas into one value, so a single string comparison
// checks the whole table.
constexpr std::string_view kDomainNames = "SELECT string_agg(name, ',' ORDER BY name) FROM domains";

TEST(Rejoin, RunningFormerPrimaryIsRewoundAndFollowsThePromotedNode) {
  if (skipWithoutRoot()) GTEST_SKIP() << "needs root for mount namespaces";
  // One replica: server 0 starts as the primary, and server 1 follows it.
  ReplicatedPostgres pg(1);
  Node a(pg, 0), b(pg, 1);
  ASSERT_NO_FATAL_FAILURE(a.Start());
  auto cookie = a.Api().SetupAndSignIn();
  ASSERT_TRUE(cookie) << cookie.error().Text();
  b.ShareSignInWith(a);
  ASSERT_NO_FATAL_FAILURE(b.Start());
  // B must have replayed A's setup before the split, so both start from the same history.
  pg.WaitReplayed(0, 1);

  // B is promoted while A still runs and takes a write of its own: the two
  // histories part.
  auto promoted = ctl({"promote", "--force"}, {{"ORVANE_DB_URL", pg.DSN(1)}, {"ORVANE_API_URL", b.URL()}});
  // --force is passed because A's server is still running and answering.
  ASSERT_EQ(promoted.Status.Code, 0) << promoted.Stderr;
  // A still accepts this write as a primary on its own history; the rejoin must throw it away.
  ASSERT_EQ(a.Api().Do("POST", "/api/v1/domains", R"({"name":"lost-on-a.example"})", *cookie).Status, 201);
  for (const char* name : {"on-b-1.example", "on-b-2.example"}) {
    auto res = b.Api().Do("POST", "/api/v1/domains", std::string(R"({"name":")") + name + R"("})", *cookie);
    ASSERT_EQ(res.Status, 201) << res.Body;
  }

  // The slot name is derived from the node id: "n-aaaaaaaaaaaaaaaa" becomes
  // "orvane_n_aaaaaaaaaaaaaaaa", with "orvane_" in front and the hyphen turned into an underscore.
  const std::string slot = "orvane_n_aaaaaaaaaaaaaaaa";
  // Server 0 (A) rejoins with B's DSN as the primary conninfo, naming its slot by --node-id
  // instead of --slot.
  auto done = rejoin(pg, 0, pg.DSN(1), "--node-id", "n-aaaaaaaaaaaaaaaa");
  ASSERT_EQ(done.Status.Code, 0) << done.Stderr << "\n" << pg.Log(0);
  // Stdout names the method used (pg_rewind here) and the primary's API URL.
  EXPECT_EQ(done.Stdout, "rejoined: this node's database streams from the primary through slot " + slot +
                             " (pg_rewind)\nprimary API URL: " + b.URL() + "\n");
  EXPECT_EQ(done.Stderr, "");

  // A streams from B through its slot and holds exactly B's rows: its own
  // write after the split is gone.
  pg.WaitStreaming(1, 0, slot);
  // Waiting for replay before reading A keeps the row comparison from racing replication.
  pg.WaitReplayed(1, 0);
  EXPECT_EQ(sqlText(pg.DSN(1), kDomainNames), "on-b-1.example,on-b-2.example");
  EXPECT_EQ(sqlText(pg.DSN(0), kDomainNames), "on-b-1.example,on-b-2.example");
  EXPECT_EQ(sqlText(pg.DSN(0), "SELECT pg_is_in_recovery()::text"), "true");
  // Read-only is confirmed two ways: pg_is_in_recovery, and an INSERT failing with PostgreSQL's
  // read-only error.
  EXPECT_NE(sqlError(pg.DSN(0), "INSERT INTO cluster_primary (api_url) VALUES ('http://x')")
                .find("cannot execute INSERT in a read-only transaction"),
            std::string::npos);

  // A's running orvane-api now forwards writes to B.
  auto forwarded = a.Api().Do("POST", "/api/v1/domains", R"({"name":"via-a.example"})", *cookie);
  // A's orvane-api was never restarted, yet the write is answered 201 and the row appears on B.
  ASSERT_EQ(forwarded.Status, 201) << forwarded.Body;
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT count(*) FROM domains WHERE name = 'via-a.example'"), "1");
  pg.WaitReplayed(1, 0);
  EXPECT_EQ(sqlText(pg.DSN(0), "SELECT count(*) FROM domains WHERE name = 'via-a.example'"), "1");

  // Refusals change nothing.
  struct Case {
    std::string name;
    int node;
    std::string primary;
    std::string err;  // prefix of stderr
  };
  // A is already streaming; B pointed at A, which is a replica; and B pointed at itself, both on
  // timeline 2. Each case passes --slot orvane_refused, so a slot with that name on B would show
  // that a refusal still changed something.
  const Case cases[] = {
      {"already streaming from the primary", 0, pg.DSN(1),
       "rejoin: this node's database is already a replica streaming from the primary (timeline 2, sender "},
      {"the named server is a replica", 1, pg.DSN(0),
       "rejoin: the server at --primary-conninfo is in recovery itself: point it at the primary\n"},
      {"the named server is this primary", 1, pg.DSN(1),
       "rejoin: this node's database is a primary on timeline 2 and the server at --primary-conninfo is on "
       "timeline 2: it must be a primary promoted after this one (is it this node?)\n"},
  };
  for (const auto& c : cases) {
    auto r = rejoin(pg, c.node, c.primary, "--slot", "orvane_refused");
    EXPECT_EQ(r.Status.Code, 1) << c.name;
    EXPECT_TRUE(r.Stderr.starts_with(c.err)) << c.name << ": " << r.Stderr;
    EXPECT_EQ(r.Stdout, "") << c.name;
  }
  // After the refusals, no slot was made, B is still the primary, and A still streams through its
  // own slot.
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'orvane_refused'"), "0");
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT pg_is_in_recovery()::text"), "false");
  pg.WaitStreaming(1, 0, slot);
}

// Two unrelated systems, so pg_rewind cannot join them, and rejoin falls back to a fresh copy.
TEST(Rejoin, StoppedNodeOfAnotherSystemGetsAFreshCopyAndItsOldFolderIsKept) {
  if (skipWithoutRoot()) GTEST_SKIP() << "needs root for pg_rewind as postgres";
  // Two separate sets with no replicas, whose servers share no history.
  ReplicatedPostgres primary(0), other(0);
  // The 500 rows on the primary prove the copy holds its data. only_here exists only on the other
  // server, to prove the old data is replaced.
  ASSERT_EQ(sqlError(primary.DSN(0), "CREATE TABLE probe AS SELECT generate_series(1, 500) AS v"), "");
  ASSERT_EQ(sqlError(other.DSN(0), "CREATE TABLE only_here (v int)"), "");
  // This node's server is stopped before rejoin runs, unlike the running former primary above.
  other.Stop(0);

  auto r = rejoin(other, 0, primary.DSN(0), "--slot", "orvane_other");
  ASSERT_EQ(r.Status.Code, 0) << r.Stderr << "\n" << other.Log(0);
  // Stdout first reports pg_rewind's exit status and reason, then the fallback, and rejoin still
  // exits 0.
  EXPECT_TRUE(r.Stdout.starts_with("pg_rewind did not succeed (pg_rewind: exit status 1 (")) << r.Stdout;
  EXPECT_NE(r.Stdout.find("source and target clusters are from different systems"), std::string::npos) << r.Stdout;
  // Only the prefix is known, because the kept folder's name has a suffix the test does not fix;
  // hence the directory scan below.
  const std::string kept = other.DataDir(0) + ".pre-rejoin-";
  EXPECT_NE(r.Stdout.find("); making a fresh copy with pg_basebackup\n"
                          "rejoined: this node's database streams from the primary through slot orvane_other "
                          "(fresh copy)\n"
                          "the former data folder is kept at " + kept),
            std::string::npos)
      << r.Stdout;

  // The old folder is kept whole beside the new copy; no half copy is left.
  std::vector<std::string> siblings;
  // Exactly one sibling folder may carry the prefix. PG_VERSION and global/pg_control show that it
  // is a whole data folder.
  for (const auto& e : stdfs::directory_iterator(stdfs::path(other.DataDir(0)).parent_path())) {
    if (e.path().string().starts_with(kept)) siblings.push_back(e.path().string());
  }
  ASSERT_EQ(siblings.size(), 1u);
  EXPECT_TRUE(stdfs::exists(siblings[0] + "/PG_VERSION"));
  EXPECT_TRUE(stdfs::exists(siblings[0] + "/global/pg_control"));
  // The ".rejoin-new" folder must not remain after a successful copy.
  EXPECT_FALSE(stdfs::exists(other.DataDir(0) + ".rejoin-new"));

  // Joining on active_pid ties the slot to its sender, so "streaming" proves that the new copy
  // uses this slot.
  EXPECT_EQ(sqlText(primary.DSN(0),
                    "SELECT r.state FROM pg_stat_replication r JOIN pg_replication_slots s ON s.active_pid = r.pid "
                    "WHERE s.slot_name = 'orvane_other'"),
            "streaming");
  EXPECT_EQ(sqlText(other.DSN(0), "SELECT pg_is_in_recovery()::text"), "true");
  EXPECT_EQ(sqlText(other.DSN(0), "SELECT count(*) FROM probe"), "500");
  // to_regclass gives NULL for a missing table, and coalesce turns that into "gone".
  EXPECT_EQ(sqlText(other.DSN(0), "SELECT coalesce(to_regclass('only_here')::text, 'gone')"), "gone");
}

TEST(ClusterLeave, DeregistersOnThePrimaryDropsTheSlotAndStopsStreaming) {
  if (skipWithoutRoot()) GTEST_SKIP() << "needs root for mount namespaces";
  ReplicatedPostgres pg(1);
  Node primary(pg, 0);
  ASSERT_NO_FATAL_FAILURE(primary.Start());
  auto cookie = primary.Api().SetupAndSignIn();
  ASSERT_TRUE(cookie) << cookie.error().Text();
  // The session is the part of the cookie after the first '='; for example, "name=abc" gives
  // "abc". It is used as ORVANE_SESSION and in the session file.
  const std::string session = cookie->substr(cookie->find('=') + 1);

  // The replica is registered and streams through its node's slot.
  const std::string id = "n-1111222233334444", slot = "orvane_n_1111222233334444";
  auto tok = primary.Api().Do("POST", "/api/v1/cluster/join-token", "", *cookie);
  ASSERT_EQ(tok.Status, 200) << tok.Body;
  auto reg = primary.Api().Do("POST", "/api/v1/cluster/register",
                              R"({"token":")" + json::Parse(tok.Body)->Find("token")->AsString() +
                                  R"(","node":{"id":")" + id +
                                  R"(","fqdn":"r.example.com","api_url":"http://127.0.0.1:9","role":"replica"}})");
  ASSERT_EQ(reg.Status, 200) << reg.Body;
  // Server 1 streams from server 0 through the slot named after the registered id.
  pg.Follow(1, 0, slot);
  pg.WaitReplayed(0, 1);
  TempDir dir("orvane-leave");
  WriteFile(dir / "session", session + "\n");

  // Gives "active slots on the primary/WAL receivers on the replica"; "1/1" means streaming is
  // untouched.
  const auto streaming = [&] {
    return sqlText(pg.DSN(0), "SELECT count(*) FROM pg_replication_slots WHERE slot_name = $1 AND active", {slot}) +
           "/" + sqlText(pg.DSN(1), "SELECT count(*) FROM pg_stat_wal_receiver");
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string session;
    int code;
    std::string err;
  };
  // A bad session, an unregistered id, and an unreachable --primary. The last case's stderr is
  // matched only up to the GET URL, because the rest is the connection error.
  const Case cases[] = {
      {"session refused", {"--node-id", id}, "not-a-token", 1,
       "cluster-leave: the primary at " + primary.URL() + " answered 401: not_authenticated\n"},
      {"node not registered", {"--node-id", "n-ffff"}, session, 1,
       "cluster-leave: node n-ffff is not registered at " + primary.URL() + "; nothing changed\n"},
      {"primary unreachable", {"--node-id", id, "--primary", "http://127.0.0.1:9"}, session, 1,
       "cluster-leave: GET http://127.0.0.1:9/api/v1/cluster/nodes: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"cluster-leave"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The session comes from ORVANE_SESSION here, and from a file in the successful run below.
    auto r = ctl(args, {{"ORVANE_DB_URL", pg.DSN(1)}, {"ORVANE_SESSION", c.session}});
    EXPECT_EQ(r.Status.Code, c.code) << c.name;
    EXPECT_TRUE(r.Stderr.starts_with(c.err)) << c.name << ": " << r.Stderr;
    // Each refusal must leave streaming exactly as it was.
    EXPECT_EQ(streaming(), "1/1") << c.name;
  }

  // The primary's URL comes from cluster_primary on the replica.
  auto r = ctl({"cluster-leave", "--node-id", id, "--session-file", dir / "session"}, {{"ORVANE_DB_URL", pg.DSN(1)}});
  // Without --primary, the primary's URL is read from cluster_primary on the replica's own
  // database.
  ASSERT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "left the cluster: node " + id + " is no longer registered at " + primary.URL() +
                          ", its replication slot " + slot +
                          " is gone\n"
                          "this node's PostgreSQL no longer streams: it stays a read-only replica with nothing to "
                          "follow (orvane-ctl rejoin makes it follow a primary again)\n");
  auto nodes = primary.Api().Do("GET", "/api/v1/cluster/nodes", "", *cookie);
  // The registration, the slot, the sender and the replica's WAL receiver are all gone, yet the
  // replica stays in recovery.
  EXPECT_EQ(nodes.Body, R"({"nodes":[]})");
  EXPECT_EQ(sqlText(pg.DSN(0), "SELECT count(*) FROM pg_replication_slots WHERE slot_name = $1", {slot}), "0");
  EXPECT_EQ(sqlText(pg.DSN(0), "SELECT count(*) FROM pg_stat_replication"), "0");
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT count(*) FROM pg_stat_wal_receiver"), "0");
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT pg_is_in_recovery()::text"), "true");

  // Still so after a restart: nothing to stream from, and no second primary.
  pg.Stop(1);
  pg.Start(1);
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT pg_is_in_recovery()::text"), "true");
  EXPECT_EQ(sqlText(pg.DSN(1), "SELECT count(*) FROM pg_stat_wal_receiver"), "0");
}

}  // namespace
}  // namespace orvane::testing
