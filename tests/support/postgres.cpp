#include "tests/support/postgres.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "internal/database/embedded.hpp"
#include "internal/database/migrate.hpp"
#include "tests/support/pgtools.hpp"
#include "tests/support/ports.hpp"

namespace orvane::testing {

namespace {

using pg::asServerUser;
using pg::pgBin;
using pg::readLog;
using pg::run;
using pg::runningAsRoot;

std::string quoteValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string quoteIdent(std::string_view name) { return fmt::format("\"{}\"", name); }

// One name per set of migrations, so that a server kept between runs never
// hands out a template built from older files.
std::string templateName() {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    h ^= 0xff;
    h *= 1099511628211ULL;
  };
  for (const auto& f : database::EmbeddedMigrations()) {
    mix(f.Name);
    mix(f.Content);
  }
  return fmt::format("orvane_tpl_{:016x}", h);
}

constexpr int64_t kTemplateLockKey = 0x6f7276616e6574;  // guards template creation

Context adminContext() { return Context::WithTimeout(Context::Background(), std::chrono::seconds(60)); }

std::shared_ptr<database::Pool> openAdmin(const std::string& server) {
  auto pool = database::Open(adminContext(), DSNForDatabase(server, "postgres"));
  if (!pool) throw std::runtime_error("connect to test server: " + pool.error().Text());
  return *pool;
}

void check(const Status& st, std::string_view what) {
  if (!st) throw std::runtime_error(fmt::format("{}: {}", what, st.error().Text()));
}

template <typename T>
void check(const Result<T>& r, std::string_view what) {
  if (!r) throw std::runtime_error(fmt::format("{}: {}", what, r.error().Text()));
}

// Builds the migrated template once per server; other test processes wait
// on the advisory lock and then find it ready.
void ensureTemplate(const std::string& server, const std::string& tpl) {
  static std::mutex mu;
  static std::set<std::string> ready;
  std::lock_guard g(mu);
  if (ready.contains(server + "\n" + tpl)) return;

  auto admin = openAdmin(server);
  Context ctx = adminContext();
  check(admin->WithConn(ctx, [&](database::Conn& c) -> Status {
    if (auto r = c.Exec(ctx, "SELECT pg_advisory_lock($1)", {kTemplateLockKey}); !r) return Fail(r.error());
    auto build = [&]() -> Status {
      auto exists = c.Query(ctx, "SELECT 1 FROM pg_database WHERE datname = $1", {tpl});
      if (!exists) return Fail(exists.error());
      if (!exists->Empty()) return Ok();
      // Built under a temporary name and renamed once complete, so a run
      // that died half-way never leaves a usable-looking template.
      std::string tmp = tpl + "_build";
      for (std::string sql : {fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", quoteIdent(tmp)),
                              fmt::format("CREATE DATABASE {} TEMPLATE template0", quoteIdent(tmp))}) {
        if (auto r = c.Exec(ctx, sql); !r) return Fail(r.error());
      }
      if (auto st = database::Migrate(ctx, DSNForDatabase(server, tmp)); !st) return st;
      for (std::string sql : {fmt::format("ALTER DATABASE {} RENAME TO {}", quoteIdent(tmp), quoteIdent(tpl)),
                              fmt::format("ALTER DATABASE {} WITH ALLOW_CONNECTIONS false", quoteIdent(tpl))}) {
        if (auto r = c.Exec(ctx, sql); !r) return Fail(r.error());
      }
      return Ok();
    };
    Status st = build();
    (void)c.Exec(ctx, "SELECT pg_advisory_unlock($1)", {kTemplateLockKey});
    return st;
  }), "build template database");
  admin->Close();
  ready.insert(server + "\n" + tpl);
}

std::atomic<int> dbCounter{0};

}  // namespace

// ---- PostgresServer ----

PostgresServer::PostgresServer() : PostgresServer(true) {}

PostgresServer::PostgresServer(bool fromGolden) {
  std::string golden = fromGolden ? goldenCluster() : "";
  char tmpl[] = "/tmp/orvane-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  data_ = dir_ + "/data";
  pg::giveToServerUser(dir_);
  std::string log = dir_ + "/setup.log";
  if (!golden.empty()) {
    if (run({"/bin/cp", "-a", golden, data_}, log) != 0) {
      throw std::runtime_error("copy of the prepared cluster failed:\n" + readLog(log));
    }
  } else if (run(asServerUser({pgBin("initdb"), "-D", data_, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                               "--locale=C.UTF-8", "--no-sync"}),
                 log) != 0) {
    throw std::runtime_error("initdb failed:\n" + readLog(log));
  }
  for (int attempt = 0;; ++attempt) {
    port_ = FreeLoopbackPort();
    try {
      Start();
      break;
    } catch (const std::runtime_error&) {
      if (attempt == 2) throw;  // the port may have been taken meanwhile
    }
  }
  dsn_ = fmt::format("host={} port={} user=postgres dbname=postgres sslmode=disable", dir_, port_);

  // The watchdog waits for the end of the pipe, which comes when this object
  // goes away or the process dies, then stops the server and cleans up.
  std::string runas = runningAsRoot() ? "/usr/sbin/runuser -u postgres -- " : "";
  auto wd = pg::startWatchdog(fmt::format("{}{} -D {} -m immediate -w stop >/dev/null 2>&1; rm -rf {}", runas,
                                          pgBin("pg_ctl"), data_, dir_));
  watchdogFd_ = wd.Fd;
  watchdogPid_ = wd.Pid;
}

PostgresServer::~PostgresServer() {
  if (paused_) Resume();  // a frozen server would never stop
  pg::Watchdog{watchdogFd_, watchdogPid_}.Finish();
}

// initdb and building the migrated template are the slow part of a private
// server, and every test process needs one. So they happen once: the
// stopped cluster is kept under /tmp (one per migration set and server
// build) and each server starts from a copy of it.
std::string PostgresServer::goldenCluster() {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : pgBin("postgres")) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  std::string prefix = fmt::format("/tmp/orvane-pg-golden-{}-", ::geteuid());
  std::string path = fmt::format("{}{}-{:08x}", prefix, templateName(), h & 0xffffffffu);
  if (std::filesystem::is_directory(path + "/global")) return path;

  std::string building = fmt::format("{}.tmp.{}", path, ::getpid());
  {
    PostgresServer fresh(false);
    ensureTemplate(fresh.DSN(), templateName());
    fresh.Stop();
    std::string log = fresh.dir_ + "/setup.log";
    if (run({"/bin/cp", "-a", fresh.data_, building}, log) != 0) {
      throw std::runtime_error("keeping the prepared cluster failed:\n" + readLog(log));
    }
  }
  // Another test process may have won the race; either copy will do.
  if (::rename(building.c_str(), path.c_str()) != 0) {
    std::filesystem::remove_all(building);
    if (!std::filesystem::is_directory(path + "/global")) throw std::runtime_error("cannot keep " + path);
    return path;
  }
  // Clusters of older migration sets are of no further use.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
    std::string p = e.path().string();
    if (p.starts_with(prefix) && p != path && p.find(".tmp.") == std::string::npos) {
      std::filesystem::remove_all(e.path(), ec);
    }
  }
  return path;
}

void PostgresServer::Start() {
  std::string opts = fmt::format(
      "-p {} -c listen_addresses=127.0.0.1 -c unix_socket_directories={} -c fsync=off "
      "-c synchronous_commit=off -c full_page_writes=off",
      port_, dir_);
  std::string log = dir_ + "/setup.log";
  if (run(asServerUser({pgBin("pg_ctl"), "-D", data_, "-l", dir_ + "/server.log", "-w", "-o", opts, "start"}),
          log) != 0) {
    throw std::runtime_error("pg_ctl start failed:\n" + readLog(log) + readLog(dir_ + "/server.log"));
  }
}

void PostgresServer::Stop() {
  std::string log = dir_ + "/setup.log";
  if (run(asServerUser({pgBin("pg_ctl"), "-D", data_, "-m", "fast", "-w", "stop"}), log) != 0) {
    throw std::runtime_error("pg_ctl stop failed:\n" + readLog(log));
  }
}

namespace {

// The postmaster and its children (each backend runs in a session of its
// own, so a process group would not reach them).
std::vector<pid_t> serverProcesses(const std::string& dataDir) {
  std::string pidLine = readLog(dataDir + "/postmaster.pid");
  pid_t postmaster = static_cast<pid_t>(std::atoi(pidLine.c_str()));
  if (postmaster <= 0) throw std::runtime_error("no postmaster.pid in " + dataDir);
  std::vector<pid_t> out{postmaster};
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readLog(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // "pid (comm) state ppid ..."
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == postmaster)
      out.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
  }
  return out;
}

}  // namespace

void PostgresServer::Pause() {
  auto pids = serverProcesses(data_);
  for (pid_t p : pids) ::kill(p, SIGSTOP);  // the postmaster first: it forks no one after
  paused_ = true;
}

void PostgresServer::Resume() {
  for (pid_t p : serverProcesses(data_)) ::kill(p, SIGCONT);
  paused_ = false;
}

// ---- helpers ----

std::string TestServerDSN() {
  if (const char* v = std::getenv("ORVANE_TEST_PG"); v != nullptr && *v != '\0') return v;
  static PostgresServer server;
  return server.DSN();
}

std::string DSNForDatabase(const std::string& serverDSN, std::string_view dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(serverDSN.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? err : "out of memory";
    if (err) PQfreemem(err);
    throw std::runtime_error("bad test server DSN: " + msg);
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || std::string_view(o->keyword) == "dbname") continue;
    out += fmt::format("{}={} ", o->keyword, quoteValue(o->val));
  }
  PQconninfoFree(opts);
  return out + "dbname=" + quoteValue(dbname);
}

// ---- TestDatabase ----

TestDatabase::TestDatabase() : TestDatabase(true) {}

TestDatabase::TestDatabase(bool migrated) : server_(TestServerDSN()) {
  std::string tpl = migrated ? templateName() : "template0";
  if (migrated) ensureTemplate(server_, tpl);
  name_ = fmt::format("orvane_test_{}_{}", ::getpid(), dbCounter++);
  auto admin = openAdmin(server_);
  Context ctx = adminContext();
  check(admin->Exec(ctx, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", quoteIdent(name_))),
        "drop old test database");
  check(admin->Exec(ctx, fmt::format("CREATE DATABASE {} TEMPLATE {}", quoteIdent(name_), quoteIdent(tpl))),
        "create test database");
  admin->Close();
  dsn_ = DSNForDatabase(server_, name_);
}

TestDatabase::~TestDatabase() {
  if (pool_) pool_->Close();
  try {
    auto admin = openAdmin(server_);
    (void)admin->Exec(adminContext(), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", quoteIdent(name_)));
    admin->Close();
  } catch (const std::exception&) {
    // the server may be gone already; nothing left to clean then
  }
}

std::shared_ptr<database::Pool> TestDatabase::Pool() {
  if (!pool_) {
    auto p = database::Open(adminContext(), dsn_);
    if (!p) throw std::runtime_error("open test database: " + p.error().Text());
    pool_ = *p;
  }
  return pool_;
}

}  // namespace orvane::testing
