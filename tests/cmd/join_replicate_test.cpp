// orvane-ctl cluster-join --replicate end to end: a PostgreSQL 15 primary
// (ReplicatedPostgres without replicas) whose pg_hba.conf wants SCRAM for
// replication connections, the real orvane-api on it, and a second, plain
// server made by initdb that the real orvane-ctl turns into a streaming
// replica through its own stop and start scripts.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/database/database.hpp"
#include "internal/platform/json/value.hpp"
#include "tests/support/apiserver.hpp"
#include "tests/support/mountns.hpp"
#include "tests/support/pgtools.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/replication.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace stdfs = std::filesystem;

const std::string kNodeID = "n-0123456789abcdef";
const std::string kRole = "orvane_repl_n_0123456789abcdef";
const std::string kSlot = "orvane_n_0123456789abcdef";

Context bg() { return Context::WithTimeout(Context::Background(), 30s); }

// First column of the first row as text; the error text when it fails.
std::string sqlText(const std::string& dsn, std::string_view sql, const database::Params& args = {}) {
  auto pool = database::Open(bg(), dsn);
  if (!pool) return "connect: " + pool.error().Text();
  auto row = (*pool)->QueryRow(bg(), sql, args);
  (*pool)->Close();
  if (!row) return row.error().Text();
  return row->IsNull(0) ? "NULL" : std::string(row->Text(0));
}

// Runs a statement; "" or the error text.
std::string sqlExec(const std::string& dsn, std::string_view sql) {
  auto pool = database::Open(bg(), dsn);
  if (!pool) return "connect: " + pool.error().Text();
  auto r = (*pool)->Exec(bg(), sql);
  (*pool)->Close();
  return r ? "" : r.error().Text();
}

// The node that joins: a plain server of its own, with scripts that stop
// and start it the way pg_ctlcluster would, and a marker row in its own
// database to recognise its original data folder by.
class JoiningServer {
 public:
  JoiningServer() {
    char tmpl[] = "/tmp/orvane-joiner-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    data_ = dir_ + "/data";
    pg::giveToServerUser(dir_);
    watchdog_ = pg::startWatchdog(fmt::format("{} -D {} -m immediate -w stop >/dev/null 2>&1; rm -rf {}",
                                              joined(pg::asServerUser({pg::pgBin("pg_ctl")})), data_, dir_));
    port_ = FreeLoopbackPort();
    if (pg::run(pg::asServerUser({pg::pgBin("initdb"), "-D", data_, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                                  "--locale=C.UTF-8", "--no-sync"}),
                dir_ + "/setup.log") != 0) {
      throw std::runtime_error("initdb failed:\n" + pg::readLog(dir_ + "/setup.log"));
    }
    script("start.sh", fmt::format("{} -D {} -l {}/server.log -w -o \"-p {} -c listen_addresses=127.0.0.1 "
                                   "-c unix_socket_directories={} -c fsync=off -c hot_standby=on "
                                   "-c wal_receiver_status_interval=1s\" start",
                                   joined(pg::asServerUser({pg::pgBin("pg_ctl")})), data_, dir_, port_, dir_));
    script("stop.sh", fmt::format("{} -D {} -m fast -w stop", joined(pg::asServerUser({pg::pgBin("pg_ctl")})), data_));
    if (pg::run({dir_ + "/start.sh"}, dir_ + "/setup.log") != 0) {
      throw std::runtime_error("start failed:\n" + Log());
    }
    EXPECT_EQ(sqlExec(DSN(), "CREATE TABLE local_marker AS SELECT 'before the join'::text AS v"), "");
  }
  ~JoiningServer() { watchdog_.Finish(); }

  const std::string& Data() const { return data_; }
  std::string DSN(std::string_view db = "postgres") const {
    return fmt::format("host={} port={} user=postgres dbname={} sslmode=disable", dir_, port_, db);
  }
  std::vector<std::string> Flags() const {
    return {"--pg-data", data_, "--pg-stop", dir_ + "/stop.sh", "--pg-start", dir_ + "/start.sh", "--pg-local",
            fmt::format("host={} port={} dbname=postgres", dir_, port_)};
  }
  std::string Log() const { return pg::readLog(dir_ + "/setup.log") + pg::readLog(dir_ + "/server.log"); }
  // Folders and files beside the data folder.
  std::vector<std::string> Siblings() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      const std::string name = e.path().filename();
      if (name.starts_with("data.")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
  }
  void script(const std::string& name, const std::string& line) {
    const std::string path = dir_ + "/" + name;
    WriteFile(path, "#!/bin/sh\nexec " + line + "\n");
    ::chmod(path.c_str(), 0755);
  }

  std::string dir_, data_;
  int port_ = 0;
  pg::Watchdog watchdog_;
};

// The primary's node: orvane-api on server 0 as superuser, signed in.
struct PrimaryNode {
  std::unique_ptr<ApiServer> api;
  std::string cookie;

  PrimaryNode(const ReplicatedPostgres& pg, std::vector<std::pair<std::string, std::string>> env = {}) {
    api = std::make_unique<ApiServer>(ApiServerOptions{.DBURL = pg.DSN(0), .Env = std::move(env)});
    if (!api->WaitReady()) throw std::runtime_error("orvane-api did not start: " + api->Proc().Stderr());
    auto c = api->SetupAndSignIn();
    if (!c) throw std::runtime_error(c.error().Text());
    cookie = *c;
  }
  std::string Token() {
    auto t = api->Do("POST", "/api/v1/cluster/join-token", "{}", cookie);
    auto v = json::Parse(t.Body);
    if (t.Status != 200 || !v || !v->Find("token")) throw std::runtime_error("join-token: " + t.Body);
    return v->Find("token")->AsString();
  }
};

// A primary that asks for SCRAM on replication connections, so the
// password handed out must really work.
void requireScramForReplication(const ReplicatedPostgres& pg) {
  const std::string hba = pg.DataDir(0) + "/pg_hba.conf";
  WriteFile(hba, "host replication all 127.0.0.1/32 scram-sha-256\n" + ReadFile(hba));
  ASSERT_EQ(sqlText(pg.DSN(0), "SELECT pg_reload_conf()"), "t");
}

// orvane-ctl in a mount namespace of its own (its /etc/orvane, /var/lib
// and machine id), as root like an administrator would run it.
class Joiner {
 public:
  Joiner() { WriteFile(misc_ / "machine-id", "0123456789abcdef0123456789abcdef\n"); }
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {BinaryPath("orvane-ctl"), "cluster-join"});
    FixedPaths p;
    p.Add("/etc/orvane", etc_.Path()).Add("/var/lib", varlib_.Path()).Add("/etc/machine-id", misc_ / "machine-id");
    auto r = RunProgram({.Argv = args, .Paths = p}, 180s);
    if (!r) {
      ADD_FAILURE() << "orvane-ctl did not run: " << r.error().Text();
      return {};
    }
    return *r;
  }

 private:
  TempDir etc_{"orvane-etc"}, varlib_{"orvane-varlib"}, misc_{"orvane-misc"};
};

class JoinReplicate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces and runuser";
  }
};

TEST_F(JoinReplicate, RefusedOrFailedLeavesTheLocalServerAsItWas) {
  ReplicatedPostgres pg(0);
  ASSERT_NO_FATAL_FAILURE(requireScramForReplication(pg));
  PrimaryNode primary(pg);
  // A second API on the same primary that sends replicas to a port where
  // nothing listens: pg_basebackup fails after the server was stopped and
  // its folder moved aside.
  PrimaryNode misconfigured(pg, {{"ORVANE_PG_REPLICATION_HOST", "127.0.0.1"},
                                 {"ORVANE_PG_REPLICATION_PORT", std::to_string(FreeLoopbackPort())}});
  JoiningServer local;
  Joiner joiner;

  enum class Tok { Unknown, Spent, Fresh };
  struct Case {
    std::string name;
    PrimaryNode* node;
    Tok replToken;
    std::string errPrefix, errSuffix;
  };
  Case cases[] = {
      {"unknown token", &primary, Tok::Unknown,
       "cluster-join: replication: replication returned 401: {\"error\":\"invalid join token\"}\n", ""},
      {"token spent by the registration", &primary, Tok::Spent,
       "cluster-join: replication: replication returned 401: {\"error\":\"invalid join token\"}\n", ""},
      {"nothing listens where the primary says", &misconfigured, Tok::Fresh,
       "cluster-join: replication: pg_basebackup: exit status 1 (pg_basebackup: error: ",
       "; the former data folder is back in place and started\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t1 = c.node->Token();
    const std::string t2 = c.replToken == Tok::Spent ? t1 : c.replToken == Tok::Unknown ? "not-a-token" : c.node->Token();
    std::vector<std::string> args = {"--from", c.node->api->URL("/"), "--token", t1, "--replicate", t2};
    for (const auto& f : local.Flags()) args.push_back(f);
    auto r = joiner.Run(args);
    EXPECT_EQ(r.Status.Code, 1) << r.Stdout;
    EXPECT_TRUE(r.Stderr.starts_with(c.errPrefix)) << r.Stderr;
    EXPECT_TRUE(r.Stderr.ends_with(c.errSuffix)) << r.Stderr;
    EXPECT_EQ(std::count(r.Stderr.begin(), r.Stderr.end(), '\n'), 1) << r.Stderr;
    // Registered all the same, then stopped before the manual steps.
    EXPECT_TRUE(r.Stdout.starts_with("# joined cluster at ")) << r.Stdout;
    EXPECT_EQ(r.Stdout.find("Next manual steps"), std::string::npos) << r.Stdout;

    // The original server runs on its original folder; nothing is left
    // beside it.
    EXPECT_EQ(sqlText(local.DSN(), "SELECT v FROM local_marker"), "before the join") << local.Log();
    EXPECT_EQ(sqlText(local.DSN(), "SELECT pg_is_in_recovery()"), "f");
    EXPECT_TRUE(stdfs::exists(local.Data() + "/PG_VERSION"));
    EXPECT_EQ(local.Siblings(), std::vector<std::string>{});
  }
  // The grant of the failed copy was made: a fresh password each time,
  // and the slot stays unused.
  EXPECT_EQ(sqlText(pg.DSN(0), "SELECT active::text || ' ' || coalesce(restart_lsn::text, 'none') "
                               "FROM pg_replication_slots WHERE slot_name = $1",
                    {kSlot}),
            "false none");
}

TEST_F(JoinReplicate, TheLocalServerStreamsFromThePrimaryThroughTheNodesSlot) {
  ReplicatedPostgres pg(0);
  ASSERT_NO_FATAL_FAILURE(requireScramForReplication(pg));
  PrimaryNode primary(pg);
  JoiningServer local;
  Joiner joiner;

  std::vector<std::string> args = {"--from", primary.api->URL("/"), "--token", primary.Token(), "--fqdn",
                                   "mx2.example.org", "--replicate", primary.Token()};
  for (const auto& f : local.Flags()) args.push_back(f);
  auto r = joiner.Run(args);
  ASSERT_EQ(r.Status.Code, 0) << r.Stderr << "\n" << local.Log();
  EXPECT_EQ(r.Stderr, "");

  // What it did instead of the two manual PostgreSQL steps. The primary
  // reaches its database through a socket, so the host is the one joined
  // through.
  const auto siblings = local.Siblings();
  ASSERT_EQ(siblings.size(), 2u) << ::testing::PrintToString(siblings);
  EXPECT_TRUE(siblings[0].starts_with("data.before-join-")) << siblings[0];
  EXPECT_EQ(siblings[1], "data.pgpass");
  const std::string previous = stdfs::path(local.Data()).parent_path() / siblings[0];
  EXPECT_TRUE(r.Stdout.ends_with(
      "\n\xe2\x9c\x93 PostgreSQL in " + local.Data() + " streams from 127.0.0.1:" + std::to_string(pg.Port(0)) +
      " as " + kRole + " through slot " + kSlot + "\n"
      "  password in " + local.Data() + ".pgpass; the former data folder is kept at " + previous + "\n"
      "\n"
      "Next manual steps (follow-up release automates them):\n"
      "  1. keydb.conf \xe2\x86\x92 add `active-replica yes` and `replicaof <peer> 6379`, restart keydb-server\n"
      "  2. ORVANE_PRIMARY_RESOLVER=postgres in /etc/default/orvane, then systemctl restart orvane-api\n"))
      << r.Stdout;
  EXPECT_NE(r.Stdout.find("\"id\":\"" + kNodeID + "\""), std::string::npos) << r.Stdout;

  // The primary streams to it as the node's role through the node's slot.
  EXPECT_EQ(sqlText(pg.DSN(0, "postgres"),
                    "SELECT count(*) FROM pg_stat_replication r JOIN pg_replication_slots s ON s.active_pid = r.pid "
                    "WHERE s.slot_name = $1 AND r.usename = $2 AND r.state = 'streaming'",
                    {kSlot, kRole}),
            "1");
  EXPECT_EQ(sqlText(local.DSN(), "SELECT pg_is_in_recovery()"), "t");
  EXPECT_NE(sqlText(local.DSN(), "SELECT v FROM local_marker"), "before the join");
  EXPECT_TRUE(stdfs::exists(previous + "/PG_VERSION"));

  // A row written on the primary reaches it.
  ASSERT_EQ(sqlExec(pg.DSN(0), "CREATE TABLE join_probe AS SELECT 'from the primary'::text AS v"), "");
  std::string seen;
  for (int i = 0; i < 150 && seen != "from the primary"; ++i) {
    std::this_thread::sleep_for(100ms);
    seen = sqlText(local.DSN(std::string(ReplicatedPostgres::kDatabase)), "SELECT v FROM join_probe");
  }
  EXPECT_EQ(seen, "from the primary") << local.Log();

  // The password is only in the passfile (0600, the server's user), which
  // primary_conninfo names; not in the output nor the settings.
  const std::string passfile = local.Data() + ".pgpass";
  struct stat st{};
  ASSERT_EQ(::stat(passfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  struct stat dataSt{};
  ASSERT_EQ(::stat(local.Data().c_str(), &dataSt), 0);
  EXPECT_EQ(st.st_uid, dataSt.st_uid);
  const std::string line = ReadFile(passfile);
  ASSERT_TRUE(line.starts_with("*:*:*:" + kRole + ":")) << line;
  const std::string password = line.substr(("*:*:*:" + kRole + ":").size(), 43);
  EXPECT_EQ(r.Stdout.find(password), std::string::npos);
  const std::string autoConf = ReadFile(local.Data() + "/postgresql.auto.conf");
  EXPECT_EQ(autoConf.find(password), std::string::npos) << autoConf;
  EXPECT_NE(autoConf.find("passfile="), std::string::npos) << autoConf;
  EXPECT_NE(autoConf.find(passfile), std::string::npos) << autoConf;
  EXPECT_NE(autoConf.find("primary_slot_name = '" + kSlot + "'"), std::string::npos) << autoConf;

  // After a restart it streams again with what is on disk.
  auto restarted = RunProgram({.Argv = {local.Flags()[3]}}, 60s);  // stop.sh
  ASSERT_TRUE(restarted && restarted->Status.Code == 0);
  restarted = RunProgram({.Argv = {local.Flags()[5]}}, 60s);  // start.sh
  ASSERT_TRUE(restarted && restarted->Status.Code == 0) << local.Log();
  std::string streaming;
  for (int i = 0; i < 150 && streaming != "streaming"; ++i) {
    std::this_thread::sleep_for(100ms);
    streaming = sqlText(local.DSN(), "SELECT status FROM pg_stat_wal_receiver");
  }
  EXPECT_EQ(streaming, "streaming") << local.Log();
}

}  // namespace
}  // namespace orvane::testing
