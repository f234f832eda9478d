// orvane-api: the administrator API, the end-user portal and (with peer
// material) the mTLS agent listener. This file only wires components
// together; behaviour lives in internal/.
#include <csignal>
#include <cstdlib>
#include <pthread.h>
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
#include "internal/services/digest/digest.hpp"
#include "internal/services/quarantine/repo.hpp"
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

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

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

  // Both notify under the lock: main returns (destroying this) as soon as it
  // sees the flag, so a notify after the unlock could touch a dead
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

}  // namespace

int main(int argc, char** argv) {
  if (auto code = HandleProgramArgs(argc, argv, "orvane-api", kVersion, kHelp)) return *code;

  // Signals are taken by one waiting thread; block them everywhere else
  // before any thread exists.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const std::string listenAddr = envOr("ORVANE_API_LISTEN", "127.0.0.1:8080");
  const auto requestTimeout =
      durationSetting<std::chrono::milliseconds>("ORVANE_REQUEST_TIMEOUT", kDefaultRequestTimeout);
  const auto orphanAge =
      durationSetting<std::chrono::nanoseconds>("ORVANE_QUARANTINE_ORPHAN_AGE", quarantine::kDefaultOrphanAge);

  // Database: a missing pool puts the service in reduced mode.
  auto startCtx = Context::WithTimeout(Context::Background(), 5s);
  std::shared_ptr<database::Pool> pool;
  if (auto p = database::Open(startCtx, database::ConnStringFromEnv()); p) {
    pool = *p;
  } else {
    log::Warn("db pool unavailable, db-backed endpoints will answer 503", {log::Err(p.error())});
  }
  if (pool) {
    auto migrateCtx = Context::WithTimeout(Context::Background(), 30s);
    if (auto st = database::Migrate(migrateCtx, ""); !st) {
      log::Error("startup migration failed", {log::Err(st.error())});
    } else {
      log::Info("database migrations applied");
    }
    migrateCtx.Cancel();
  }

  // Request metrics only when someone will scrape them.
  const std::string metricsAddr = envOr("ORVANE_METRICS_LISTEN", "");
  std::shared_ptr<http::RequestMetrics> metrics;
  if (!metricsAddr.empty()) metrics = std::make_shared<http::RequestMetrics>();

  // Stores, handlers and both engines.
  auto parts = app::BuildApp(app::AppOptions{
      .Version = kVersion,
      .Pool = pool,
      .PortalBase = envOr("ORVANE_PORTAL_BASE", "http://127.0.0.1"),
      .PortalFrom = envOr("ORVANE_PORTAL_FROM", ""),
      .PortalLimits = {.MaxFilters = countSetting("ORVANE_PORTAL_MAX_FILTERS", handlers::PortalLimits{}.MaxFilters),
                       .MaxAliases = countSetting("ORVANE_PORTAL_MAX_ALIASES", handlers::PortalLimits{}.MaxAliases)},
      .WebFiles = webassets::Embedded(),
      .Metrics = metrics,
  });

  // Blob files of intakes that never got their row: swept at start and then
  // every orphan age, until shutdown.
  auto sweepStop = Context::WithCancel(Context::Background());
  std::thread sweepThread;
  std::optional<quarantine::PGRepo> sweepRepo;
  if (pool) {
    sweepRepo.emplace(pool);
    sweepThread = std::thread([&] { quarantine::RunOrphanSweeps(sweepStop, *sweepRepo, orphanAge); });
  }

  // Main listener.
  http::Server server(parts->Engine, http::ServerOptions{.Addr = listenAddr, .RequestTimeout = requestTimeout});
  Outcome outcome;
  std::atomic<bool> listening{false};
  std::thread serveThread([&] {
    if (auto st = server.Listen(); !st) {
      outcome.fail(st.error());
      return;
    }
    log::Info("orvane-api listening", {log::String("addr", listenAddr), log::String("version", kVersion)});
    listening.store(true, std::memory_order_release);
    // With Type=notify the manager counts the start as done only now.
    notifyManager("READY=1");
    if (auto st = server.Serve(); !st) outcome.fail(st.error());
  });
  auto watchdogStop = Context::WithCancel(Context::Background());
  std::thread watchdogThread;
  if (auto interval = sdnotify::WatchdogInterval()) {
    watchdogThread = std::thread([&, interval = *interval] { runWatchdog(watchdogStop, interval, listening, server); });
  }
  std::thread signalThread([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    outcome.signal();
  });

  // Agent listener for peers: mutual TLS with the cluster's certificates,
  // only when this node holds its peer material. Its failure never stops
  // the main listener.
  std::unique_ptr<http::Server> agentServer;
  std::thread agentThread;
  if (parts->AgentEngine) {
    const std::string agentAddr = envOr("ORVANE_AGENT_LISTEN", "127.0.0.1:8443");
    agentServer = std::make_unique<http::Server>(*parts->AgentEngine,
                                                 http::ServerOptions{.Addr = agentAddr, .TLS = parts->AgentTLS});
    agentThread = std::thread([&, agentAddr] {
      log::Info("orvane-agent (mTLS) listening", {log::String("addr", agentAddr)});
      if (auto st = agentServer->Serve(); !st) log::Error("agent mTLS listener", {log::Err(st.error())});
    });
  }

  // Metrics listener: plain HTTP, GET /metrics only, no session. Keep it on
  // loopback or a private network. Its failure never stops the main
  // listener.
  http::Engine metricsEngine;
  std::unique_ptr<http::Server> metricsServer;
  std::thread metricsThread;
  if (metrics) {
    metrics->Register(metricsEngine);
    metricsServer = std::make_unique<http::Server>(metricsEngine, http::ServerOptions{.Addr = metricsAddr, .Workers = 2});
    metricsThread = std::thread([&, metricsAddr] {
      if (auto st = metricsServer->Listen(); !st) {
        log::Error("metrics listener", {log::Err(st.error())});
        return;
      }
      log::Info("metrics listening", {log::String("addr", metricsAddr)});
      if (auto st = metricsServer->Serve(); !st) log::Error("metrics listener", {log::Err(st.error())});
    });
  }

  {
    std::unique_lock lk(outcome.mu);
    outcome.cv.wait(lk, [&] { return outcome.serverErr || outcome.signaled; });
    if (outcome.serverErr) {
      log::Error("server error", {log::Err(*outcome.serverErr)});
      serveThread.detach();  // it has ended; _exit does not need it joined
      if (sweepThread.joinable()) sweepThread.detach();
      if (metricsThread.joinable()) metricsThread.detach();
      _exit(1);  // no orderly shutdown on a listener failure
    }
  }

  log::Info("shutdown signal received");
  notifyManager("STOPPING=1");
  watchdogStop.Cancel();
  if (watchdogThread.joinable()) watchdogThread.join();
  auto shutdownCtx = Context::WithTimeout(Context::Background(), 15s);
  if (agentServer) {
    (void)agentServer->Shutdown(shutdownCtx);  // first; its result does not matter
    agentThread.join();
  }
  if (metricsServer) {
    (void)metricsServer->Shutdown(shutdownCtx);
    metricsThread.join();
  }
  if (auto st = server.Shutdown(shutdownCtx); !st) {
    log::Error("shutdown error", {log::Err(st.error())});
    _exit(1);
  }
  serveThread.join();
  sweepStop.Cancel();
  if (sweepThread.joinable()) sweepThread.join();
  log::Info("shutdown complete");
  shutdownCtx.Cancel();
  // The signal thread is parked in sigwait; it ends with the process.
  signalThread.detach();
  if (pool) pool->Close();
  startCtx.Cancel();
  return 0;
}
