// orvane-api: the administrator API, the end-user portal and (with peer
// material) the mTLS agent listener. This file only wires components
// together; behaviour lives in internal/.
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/orvane-api/app.hpp"
#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/metrics.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/progargs.hpp"
#include "internal/platform/sdnotify.hpp"
#include "internal/proxy/primary.hpp"
#include "internal/services/digest/digest.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "internal/services/replication/replication.hpp"
#include "internal/webassets/webassets.hpp"

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "0.1.0"
#endif

namespace {

using namespace std::chrono_literals;
using namespace orvane;
namespace http = platform::http;
namespace log = platform::log;

constexpr const char* kVersion = ORVANE_VERSION;
constexpr std::string_view kHelp =
    "Usage: orvane-api [--help | --version]\n"
    "\n"
    "The HTTP service of the Orvane mail gateway management plane: the administrator\n"
    "API under /api/v1, the mailbox owners' portal API under /portal, the web front\n"
    "end at /, and, once this node holds peer certificates, the mutually\n"
    "authenticated agent listener for the other nodes. Runs in the foreground until\n"
    "SIGTERM or SIGINT and finishes running requests first. Database migrations run\n"
    "at start. Settings come from the environment (the package reads\n"
    "/etc/default/orvane); unset or empty means the default in brackets:\n"
    "\n"
    "  ORVANE_API_LISTEN             address of the API and web front end [127.0.0.1:8080]\n"
    "  ORVANE_AGENT_LISTEN           address of the agent listener [127.0.0.1:8443]\n"
    "  ORVANE_METRICS_LISTEN         address of the Prometheus metrics listener [off]\n"
    "  ORVANE_DB_URL                 PostgreSQL connection string [/etc/orvane/db.conf, else\n"
    "                                host=/var/run/postgresql dbname=orvane sslmode=disable]\n"
    "  ORVANE_PORTAL_BASE            base URL of the links in digest and alias mails\n"
    "                                [http://127.0.0.1]\n"
    "  ORVANE_PORTAL_FROM            sender of alias-confirmation mails [noreply]\n"
    "  ORVANE_PORTAL_MAX_FILTERS     rules one portal user may keep [200]\n"
    "  ORVANE_PORTAL_MAX_ALIASES     aliases one portal user may keep [20]\n"
    "  ORVANE_REQUEST_TIMEOUT        deadline of a request's database calls, commands and\n"
    "                                outgoing calls [60s]\n"
    "  ORVANE_QUARANTINE_ORPHAN_AGE  age at which a quarantine file no row names is\n"
    "                                removed [1h]\n"
    "  ORVANE_PRIMARY_RESOLVER       how the node learns whether it is a replica and where\n"
    "                                the primary is: standalone (never a replica) or\n"
    "                                postgres (PostgreSQL streaming replication) [standalone]\n"
    "  ORVANE_API_URL                base URL of this node's API as the other nodes reach\n"
    "                                it; published as the primary's when this node's\n"
    "                                database is the primary (postgres resolver) []\n"
    "  ORVANE_PG_REPLICATION_HOST    host of this node's PostgreSQL as joining replicas\n"
    "                                reach it [the database connection string's host]\n"
    "  ORVANE_PG_REPLICATION_PORT    its port [the connection string's port, else 5432]\n"
    "\n"
    "Under systemd (Type=notify) it reports READY=1 once it listens and pings the\n"
    "watchdog while it answers its own GET /healthz.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

// Deadline of a request's database calls, child processes and outgoing
// calls, unless its route needs longer (ORVANE_REQUEST_TIMEOUT).
constexpr auto kDefaultRequestTimeout = 60s;
constexpr auto kOpenTimeout = 5s;
constexpr auto kMigrateTimeout = 30s;
constexpr auto kShutdownGrace = 15s;

// A positive duration setting ("90s", "1h", "500ms"); unset or empty gives
// the fallback, and so does an unreadable or non-positive value, with a
// warning naming it.
template <typename D>
D durationSetting(const char* name, D fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  auto d = digest::ParseInterval(v);
  auto asD = d ? std::chrono::duration_cast<D>(*d) : D{0};
  if (asD.count() <= 0) {
    log::Warn("invalid duration setting, using the default",
              {log::String("name", name), log::String("value", v)});
    return fallback;
  }
  return asD;
}

// A positive whole-number setting; unset or empty gives the fallback, and
// so does anything else that is not a positive decimal number, with a
// warning naming it.
int64_t countSetting(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  const std::string_view text(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n <= 0) {
    log::Warn("invalid number setting, using the default", {log::String("name", name), log::String("value", v)});
    return fallback;
  }
  return n;
}

// The first of: a main-server error, or SIGINT/SIGTERM.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> serverErr;
  bool signaled = false;

  // Both notify under the lock: main destroys the Service holding this as
  // soon as it sees the flag, so a notify after the unlock could touch a dead
  // condition variable.
  void fail(Error e) {
    std::lock_guard lk(mu);
    if (!serverErr) serverErr = std::move(e);
    cv.notify_all();
  }
  void signal() {
    std::lock_guard lk(mu);
    signaled = true;
    cv.notify_all();
  }
};

void notifyManager(std::string_view state) {
  if (auto st = sdnotify::Notify(state); !st) {
    log::Warn("service manager notification failed", {log::Err(st.error())});
  }
}

// Sends "WATCHDOG=1" every half interval while GET /healthz on the main
// listener answers: the ping goes through the accept loop, a handler thread
// and the response path, so a stuck server stops it and the manager
// restarts the service.
void runWatchdog(const Context& stop, std::chrono::microseconds interval, const std::atomic<bool>& listening,
                 const http::Server& server) {
  const auto period = std::max<std::chrono::microseconds>(interval / 2, 1ms);
  const http::Client client(http::ClientOptions{
      .Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::max<std::chrono::microseconds>(period, 1ms))});
  bool warned = false;
  while (!stop.WaitFor(period)) {
    if (!listening.load(std::memory_order_acquire)) continue;
    auto r = client.Do(stop, http::ClientRequest{.URL = "http://" + server.Addr() + "/healthz"});
    if (r && r->Status == 200) {
      notifyManager("WATCHDOG=1");
      warned = false;
    } else if (!warned && !stop.Done()) {
      log::Warn("watchdog: own health check failed", {log::Err(r ? Error(fmt::format("HTTP {}", r->Status)) : r.error())});
      warned = true;
    }
  }
}

// What orvane-api reads from its environment.
struct Settings {
  std::string ListenAddr;
  std::string AgentAddr;
  std::string MetricsAddr;  // empty: no metrics listener
  std::chrono::milliseconds RequestTimeout;
  std::chrono::nanoseconds OrphanAge;
  std::string PortalBase;
  std::string PortalFrom;
  handlers::PortalLimits PortalLimits;
  std::string PrimaryResolver;  // proxy::kResolverStandalone or kResolverPostgres
  std::string APIURL;           // empty: nothing to publish
  replication::Address ReplicationAddress;
};

// ORVANE_PG_REPLICATION_HOST and _PORT over the database connection
// string's host and port; an unusable value is logged and leaves the
// address without a host (joining nodes then use the host they joined
// through) and on the default port.
replication::Address replicationAddress() {
  auto a = replication::AddressFromSettings(EnvOr("ORVANE_PG_REPLICATION_HOST", ""),
                                            EnvOr("ORVANE_PG_REPLICATION_PORT", ""), database::ConnStringFromEnv());
  if (a) return *a;
  log::Warn("invalid replication address setting, replicas use the joined host", {log::Err(a.error())});
  return {};
}

// ORVANE_PRIMARY_RESOLVER; anything unknown gives the stand-alone resolver,
// with a warning naming it.
std::string resolverSetting() {
  std::string v = EnvOr("ORVANE_PRIMARY_RESOLVER", proxy::kResolverStandalone);
  if (v == proxy::kResolverStandalone || v == proxy::kResolverPostgres) return v;
  log::Warn("invalid primary resolver setting, using the default",
            {log::String("name", "ORVANE_PRIMARY_RESOLVER"), log::String("value", v)});
  return std::string(proxy::kResolverStandalone);
}

Settings readSettings() {
  const handlers::PortalLimits limits{};
  return Settings{
      .ListenAddr = EnvOr("ORVANE_API_LISTEN", "127.0.0.1:8080"),
      .AgentAddr = EnvOr("ORVANE_AGENT_LISTEN", "127.0.0.1:8443"),
      .MetricsAddr = EnvOr("ORVANE_METRICS_LISTEN", ""),
      .RequestTimeout = durationSetting<std::chrono::milliseconds>("ORVANE_REQUEST_TIMEOUT", kDefaultRequestTimeout),
      .OrphanAge = durationSetting<std::chrono::nanoseconds>("ORVANE_QUARANTINE_ORPHAN_AGE", quarantine::kDefaultOrphanAge),
      .PortalBase = EnvOr("ORVANE_PORTAL_BASE", "http://127.0.0.1"),
      .PortalFrom = EnvOr("ORVANE_PORTAL_FROM", ""),
      .PortalLimits = {.MaxFilters = countSetting("ORVANE_PORTAL_MAX_FILTERS", limits.MaxFilters),
                       .MaxAliases = countSetting("ORVANE_PORTAL_MAX_ALIASES", limits.MaxAliases)},
      .PrimaryResolver = resolverSetting(),
      .APIURL = EnvOr("ORVANE_API_URL", ""),
      .ReplicationAddress = replicationAddress(),
  };
}

// The pool with the schema brought up to date, or null: without PostgreSQL
// the service runs in reduced mode (database-backed paths answer 503). A
// failed migration is logged and the pool kept.
std::shared_ptr<database::Pool> openDatabase() {
  auto openCtx = Context::WithTimeout(Context::Background(), kOpenTimeout);
  CancelGuard openDone(openCtx);
  auto pool = database::Open(openCtx, database::ConnStringFromEnv());
  if (!pool) {
    log::Warn("db pool unavailable, db-backed endpoints will answer 503", {log::Err(pool.error())});
    return nullptr;
  }
  auto migrateCtx = Context::WithTimeout(Context::Background(), kMigrateTimeout);
  CancelGuard migrateDone(migrateCtx);
  // A replica is read-only: its schema arrives from the primary.
  if (auto replica = proxy::InRecovery(migrateCtx, **pool); replica && *replica) {
    log::Info("database is a read-only replica, migrations come from the primary");
    return *pool;
  }
  if (auto st = database::Migrate(migrateCtx, ""); !st) {
    log::Error("startup migration failed", {log::Err(st.error())});
  } else {
    log::Info("database migrations applied");
  }
  return *pool;
}

// The write-forwarding gate's resolver. With the postgres resolver a node
// whose database is the primary publishes ORVANE_API_URL at start, so the
// replicas forward writes to it. The URL comes from the setting rather than
// the cluster registry: the registry lists the nodes that joined, never the
// first node itself, and no entry says which node it is read on.
std::shared_ptr<proxy::PrimaryResolver> primaryResolver(const Settings& cfg,
                                                         const std::shared_ptr<database::Pool>& pool) {
  if (cfg.PrimaryResolver != proxy::kResolverPostgres) return std::make_shared<proxy::StandalonePrimary>();
  auto resolver = std::make_shared<proxy::PGPrimary>(pool);
  if (!pool) return resolver;  // every write answers primary_lookup_failed
  auto ctx = Context::WithTimeout(Context::Background(), kOpenTimeout);
  CancelGuard done(ctx);
  auto replica = proxy::InRecovery(ctx, *pool);
  if (!replica) {
    log::Warn("primary URL not published", {log::Err(replica.error())});
  } else if (*replica) {
    log::Info("database is a replica, writes go to the published primary");
  } else if (cfg.APIURL.empty()) {
    log::Warn("primary URL not published: ORVANE_API_URL is not set");
  } else if (auto ok = proxy::CheckAPIURL(cfg.APIURL); !ok) {
    log::Warn("primary URL not published", {log::Err(ok.error())});
  } else if (auto st = proxy::PublishPrimaryURL(ctx, *pool, cfg.APIURL); !st) {
    log::Warn("primary URL not published", {log::Err(st.error())});
  } else {
    log::Info("published this node as the primary", {log::String("api_url", cfg.APIURL)});
  }
  return resolver;
}

// A server and the thread that serves it.
struct Listener {
  std::unique_ptr<http::Server> Server;
  std::thread Thread;

  // Ends serving within ctx and joins the thread; the result does not
  // matter for the secondary listeners.
  void Stop(const Context& ctx) {
    if (!Server) return;
    (void)Server->Shutdown(ctx);
    Thread.join();
  }
};

// Everything orvane-api runs beside its handlers, from start to shutdown.
// Members are destroyed in reverse order; every thread has ended (or the
// process is leaving through _exit) by then.
struct Service {
  Outcome outcome;
  std::atomic<bool> listening{false};

  // Blob files of intakes that never got their row.
  Context sweepStop = Context::WithCancel(Context::Background());
  std::optional<quarantine::PGRepo> sweepRepo;
  std::thread sweepThread;

  std::unique_ptr<http::Server> main;
  std::thread mainThread;
  Context watchdogStop = Context::WithCancel(Context::Background());
  std::thread watchdogThread;
  std::thread signalThread;
  Listener agent;
  http::Engine metricsEngine;
  Listener metrics;
};

// Swept at start and then every orphan age, until shutdown.
void startOrphanSweeps(Service& s, std::shared_ptr<database::Pool> pool, std::chrono::nanoseconds age) {
  if (!pool) return;
  s.sweepRepo.emplace(std::move(pool));
  s.sweepThread = std::thread([&s, age] { quarantine::RunOrphanSweeps(s.sweepStop, *s.sweepRepo, age); });
}

// The main listener: its failure to listen or serve ends the process.
void startMain(Service& s, http::Engine& engine, const Settings& cfg) {
  s.main = std::make_unique<http::Server>(
      engine, http::ServerOptions{.Addr = cfg.ListenAddr, .RequestTimeout = cfg.RequestTimeout});
  s.mainThread = std::thread([&s, addr = cfg.ListenAddr] {
    if (auto st = s.main->Listen(); !st) {
      s.outcome.fail(st.error());
      return;
    }
    log::Info("orvane-api listening", {log::String("addr", addr), log::String("version", kVersion)});
    s.listening.store(true, std::memory_order_release);
    // With Type=notify the manager counts the start as done only now.
    notifyManager("READY=1");
    if (auto st = s.main->Serve(); !st) s.outcome.fail(st.error());
  });
}

// Pings the service manager's watchdog when it asks for that.
void startWatchdog(Service& s) {
  if (auto interval = sdnotify::WatchdogInterval()) {
    s.watchdogThread = std::thread([&s, interval = *interval] {
      runWatchdog(s.watchdogStop, interval, s.listening, *s.main);
    });
  }
}

// The one thread that takes SIGINT and SIGTERM (blocked everywhere else).
void startSignalWaiter(Service& s, sigset_t sigs) {
  s.signalThread = std::thread([&s, sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    s.outcome.signal();
  });
}

// Agent listener for peers: mutual TLS with the cluster's certificates,
// only when this node holds its peer material. Its failure never stops
// the main listener.
void startAgent(Service& s, app::App& parts, const Settings& cfg) {
  if (!parts.AgentEngine) return;
  s.agent.Server = std::make_unique<http::Server>(*parts.AgentEngine,
                                                  http::ServerOptions{.Addr = cfg.AgentAddr, .TLS = parts.AgentTLS});
  s.agent.Thread = std::thread([server = s.agent.Server.get(), addr = cfg.AgentAddr] {
    log::Info("orvane-agent (mTLS) listening", {log::String("addr", addr)});
    if (auto st = server->Serve(); !st) log::Error("agent mTLS listener", {log::Err(st.error())});
  });
}

// Metrics listener: plain HTTP, GET /metrics only, no session. Keep it on
// loopback or a private network. Its failure never stops the main
// listener.
void startMetrics(Service& s, http::RequestMetrics* metrics, const std::string& addr) {
  if (!metrics) return;
  metrics->Register(s.metricsEngine);
  s.metrics.Server = std::make_unique<http::Server>(s.metricsEngine, http::ServerOptions{.Addr = addr, .Workers = 2});
  s.metrics.Thread = std::thread([server = s.metrics.Server.get(), addr] {
    if (auto st = server->Listen(); !st) {
      log::Error("metrics listener", {log::Err(st.error())});
      return;
    }
    log::Info("metrics listening", {log::String("addr", addr)});
    if (auto st = server->Serve(); !st) log::Error("metrics listener", {log::Err(st.error())});
  });
}

// Waits for SIGINT/SIGTERM. A main-server error ends the process here with
// status 1, without an orderly shutdown.
void waitForStop(Service& s) {
  std::unique_lock lk(s.outcome.mu);
  s.outcome.cv.wait(lk, [&] { return s.outcome.serverErr || s.outcome.signaled; });
  if (!s.outcome.serverErr) return;
  log::Error("server error", {log::Err(*s.outcome.serverErr)});
  s.mainThread.detach();  // it has ended; _exit does not need it joined
  if (s.sweepThread.joinable()) s.sweepThread.detach();
  if (s.metrics.Thread.joinable()) s.metrics.Thread.detach();
  _exit(1);
}

// Orderly shutdown: the agent and metrics listeners first, then the main
// one, all within one grace period; running requests finish. A main
// listener that does not stop in time ends the process with status 1.
void shutdown(Service& s) {
  log::Info("shutdown signal received");
  notifyManager("STOPPING=1");
  s.watchdogStop.Cancel();
  if (s.watchdogThread.joinable()) s.watchdogThread.join();
  auto grace = Context::WithTimeout(Context::Background(), kShutdownGrace);
  CancelGuard graceDone(grace);
  s.agent.Stop(grace);
  s.metrics.Stop(grace);
  if (auto st = s.main->Shutdown(grace); !st) {
    log::Error("shutdown error", {log::Err(st.error())});
    _exit(1);
  }
  s.mainThread.join();
  s.sweepStop.Cancel();
  if (s.sweepThread.joinable()) s.sweepThread.join();
  log::Info("shutdown complete");
  // The signal thread is parked in sigwait; it ends with the process.
  s.signalThread.detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = HandleProgramArgs(argc, argv, "orvane-api", kVersion, kHelp)) return *code;
  // Before any thread exists.
  const sigset_t sigs = BlockStopSignals();
  const Settings cfg = readSettings();
  std::shared_ptr<database::Pool> pool = openDatabase();

  // Request metrics only when someone will scrape them.
  std::shared_ptr<http::RequestMetrics> metrics;
  if (!cfg.MetricsAddr.empty()) metrics = std::make_shared<http::RequestMetrics>();

  // Stores, handlers and both engines.
  auto parts = app::BuildApp(app::AppOptions{
      .Version = kVersion,
      .Pool = pool,
      .PortalBase = cfg.PortalBase,
      .PortalFrom = cfg.PortalFrom,
      .PortalLimits = cfg.PortalLimits,
      .WebFiles = webassets::Embedded(),
      .Primary = primaryResolver(cfg, pool),
      .ReplicationAddress = cfg.ReplicationAddress,
      .APIURL = cfg.APIURL,
      .Metrics = metrics,
  });

  {
    Service s;
    startOrphanSweeps(s, pool, cfg.OrphanAge);
    startMain(s, parts->Engine, cfg);
    startWatchdog(s);
    startSignalWaiter(s, sigs);
    startAgent(s, *parts, cfg);
    startMetrics(s, metrics.get(), cfg.MetricsAddr);
    waitForStop(s);
    shutdown(s);
  }
  if (pool) pool->Close();
  return 0;
}
