// orvane-api: the administrator API, the end-user portal and (with peer
// material) the mTLS agent listener. This file only wires components
// together; behaviour lives in internal/.
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "internal/handlers/audit.hpp"
#include "internal/handlers/digest.hpp"
#include "internal/handlers/dkim.hpp"
#include "internal/handlers/dmarc.hpp"
#include "internal/handlers/mailfilters.hpp"
#include "internal/handlers/rspamd.hpp"
#include "internal/handlers/auth.hpp"
#include "internal/handlers/cluster.hpp"
#include "internal/handlers/agent.hpp"
#include "internal/handlers/clusterviews.hpp"
#include "internal/handlers/system.hpp"
#include "internal/platform/http/tls.hpp"
#include "internal/services/aggregator/aggregator.hpp"
#include "internal/handlers/domains.hpp"
#include "internal/handlers/gates.hpp"
#include "internal/handlers/health.hpp"
#include "internal/handlers/mailconfig.hpp"
#include "internal/handlers/portal.hpp"
#include "internal/handlers/postfix.hpp"
#include "internal/handlers/quarantine.hpp"
#include "internal/handlers/setup.hpp"
#include "internal/proxy/proxy.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/cluster/cluster.hpp"
#include "internal/services/clustertls/clustertls.hpp"
#include "internal/services/digest/digest.hpp"
#include "internal/services/dkim/dkim.hpp"
#include "internal/services/dmarc/repo.hpp"
#include "internal/services/domains/repo.hpp"
#include "internal/services/mailfilters/filters.hpp"
#include "internal/services/rspamd/generator.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "internal/services/portalaliases/aliases.hpp"
#include "internal/services/portalprefs/prefs.hpp"
#include "internal/services/postfix/generator.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "internal/services/session/signer.hpp"
#include "internal/services/setup/store.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/log/log.hpp"

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "0.1.0"
#endif

namespace {

using namespace std::chrono_literals;
using namespace orvane;
namespace http = platform::http;
namespace log = platform::log;

constexpr const char* kVersion = ORVANE_VERSION;

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

// The first of: a main-server error, or SIGINT/SIGTERM.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> serverErr;
  bool signaled = false;

  void fail(Error e) {
    { std::lock_guard lk(mu); if (!serverErr) serverErr = std::move(e); }
    cv.notify_all();
  }
  void signal() {
    { std::lock_guard lk(mu); signaled = true; }
    cv.notify_all();
  }
};

}  // namespace

int main() {
  // Signals are taken by one waiting thread; block them everywhere else
  // before any thread exists.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const std::string listenAddr = envOr("ORVANE_API_LISTEN", "127.0.0.1:8080");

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

  // Engine and gates. A route sees the gates installed before it was
  // registered; unknown paths pass all of them.
  http::Engine engine;
  engine.Use(http::PanicRecovery());
  engine.Use(proxy::WriteMethods(proxy::DefaultConfig(), std::make_shared<proxy::StandalonePrimary>()));
  engine.GET("/healthz", handlers::Health(kVersion));

  setup::Store setupStore{std::string(setup::kDefaultDir)};
  handlers::SetupHandler setupHandler(setupStore);
  engine.Use(setupHandler.SetupGate(handlers::kSetupGateSkipPrefixes));

  std::optional<session::Signer> signer;
  if (auto s = session::NewSignerFromPath(""); s) {
    signer = std::move(*s);
  } else {
    log::Error("session signer setup failed", {log::Err(s.error())});
  }
  std::optional<session::Signer> portalSigner;
  if (auto s = session::NewPortalSignerFromPath(""); s) {
    portalSigner = std::move(*s);
  } else {
    log::Error("portal signer setup failed; portal disabled", {log::Err(s.error())});
  }
  engine.Use(handlers::AuthRequired({signer ? &*signer : nullptr, handlers::kAuthSkipPrefixes}));

  // Administrator API. Handlers live as long as the engine.
  auto api = engine.Sub("/api/v1");
  setupHandler.Register(api);
  std::optional<handlers::AuthHandler> authHandler;
  if (signer) authHandler.emplace(setupStore, *signer).Register(api);

  // Cluster registry and join protocol. One registry store for the process:
  // its lock is what serialises the read-modify-writes of cluster.json.
  auto clusterStore = std::make_shared<cluster::Store>(std::string(cluster::kDefaultDir));
  clustertls::Store clusterCA{std::string(clustertls::kDefaultDir)};
  handlers::ClusterHandler clusterHandler(clusterStore, clusterCA);
  clusterHandler.Register(api);

  // Cluster views and system routes. With this node's peer certificate the
  // fan-out and the rolling upgrade reach peers over mTLS.
  std::shared_ptr<aggregator::HTTPDoer> mtlsClient;
  if (auto tls = clusterCA.ClientTLSConfig(); !tls) {
    log::Info("no cluster peer cert yet \xe2\x80\x94 fan-out stays on cookie paths", {log::Err(tls.error())});
  } else {
    mtlsClient = aggregator::NewClient({.TLS = *tls, .Timeout = 10s});
    log::Info("cluster mTLS client loaded \xe2\x80\x94 fan-out uses /api/v1/agent on peers");
  }
  handlers::ClusterViews clusterViews;
  clusterViews.Store = clusterStore;
  clusterViews.LocalNodeID = "local";
  clusterViews.QuarantineDir = "/var/lib/orvane/quarantine";
  clusterViews.MTLSClient = mtlsClient;
  clusterViews.AgentPathBase = std::string(handlers::kAgentPathBase);
  clusterViews.Register(api);
  handlers::SystemHandler systemHandler(clusterStore, mtlsClient, "local");
  systemHandler.Register(api);

  // Database-backed groups. Repositories and generators are built once and
  // shared by the handlers that use them.
  std::shared_ptr<audit::Repo> auditRepo;
  std::shared_ptr<domains::Repo> domainRepo;
  std::shared_ptr<mailconfig::Repo> mailConfigRepo;
  std::shared_ptr<dkim::Repo> dkimRepo;
  std::shared_ptr<mailfilters::Repo> filterRepo;
  std::shared_ptr<postfix::Generator> postfixGen;
  std::shared_ptr<rspamd::Generator> rspamdGen;
  std::optional<handlers::DomainsHandler> domainsHandler;
  std::optional<handlers::AuditHandler> auditHandler;
  std::optional<handlers::PostfixHandler> postfixHandler;
  std::optional<handlers::RspamdHandler> rspamdHandler;
  std::optional<handlers::DKIMHandler> dkimHandler;
  std::optional<handlers::MailConfigHandler> mailConfigHandler;
  std::optional<handlers::MailFiltersHandler> mailFiltersHandler;
  std::optional<handlers::DMARCHandler> dmarcHandler;
  std::shared_ptr<quarantine::Repo> quarantineRepo;
  std::optional<handlers::QuarantineHandler> quarantineHandler;
  std::optional<handlers::DigestHandler> digestHandler;
  std::optional<handlers::PortalHandler> portalHandler;
  const std::string portalBase = envOr("ORVANE_PORTAL_BASE", "http://127.0.0.1");
  if (pool) {
    auditRepo = audit::New(pool);
    domainRepo = domains::New(pool);
    mailConfigRepo = mailconfig::New(pool);
    dkimRepo = dkim::New(pool);
    filterRepo = mailfilters::New(pool);
    quarantineRepo = quarantine::New(pool);
    postfixGen = std::make_shared<postfix::Generator>();
    postfixGen->Repo = domainRepo;
    rspamdGen = std::make_shared<rspamd::Generator>();
    rspamdGen->DKIMRepo = dkimRepo;
    rspamdGen->Domains = domainRepo;  // names for domain-scoped content rules

    domainsHandler.emplace(domainRepo, auditRepo, [postfixGen](const Context& ctx) -> Status {
      auto r = postfixGen->Generate(ctx);
      if (!r) return Fail(r.error());
      return Ok();
    });
    domainsHandler->Register(api);
    auditHandler.emplace(auditRepo).Register(api);
    postfixHandler.emplace(postfixGen, mailConfigRepo).Register(api);
    rspamdHandler.emplace(rspamdGen, mailConfigRepo, filterRepo).Register(api);
    dkimHandler.emplace(dkimRepo, auditRepo, handlers::RspamdGenerate(rspamdGen)).Register(api);
    quarantineHandler.emplace(quarantineRepo, auditRepo).Register(api);
    mailConfigHandler.emplace(
        mailConfigRepo, auditRepo,
        [postfixGen](const Context& ctx, const mailconfig::Config& cfg) -> Result<handlers::MailConfigApplied> {
          auto r = postfixGen->ApplyMainCf(ctx, cfg);
          if (r.Err) return Fail(*r.Err);
          return handlers::MailConfigApplied{std::move(r.Changed), r.Reloaded};
        },
        handlers::RspamdApplyMailConfig(rspamdGen));
    mailConfigHandler->Register(api);
    mailFiltersHandler.emplace(filterRepo, auditRepo, rspamdGen).Register(api);
    dmarcHandler.emplace(dmarc::New(pool), auditRepo).Register(api);
    digestHandler.emplace(pool, digest::Runner{.Pool = pool, .PortalBase = portalBase}, quarantineRepo,
                          auditRepo);
    digestHandler->Register(api);

    // Public end-user routes, outside /api/v1.
    auto root = engine.Root();
    digestHandler->RegisterPublic(root);
    if (portalSigner) {
      portalHandler.emplace(handlers::PortalDeps{
          .Domains = domainRepo,
          .Quarantine = quarantineRepo,
          .Audit = auditRepo,
          .Signer = &*portalSigner,
          .Pool = pool,
          .Filters = filterRepo,
          .Prefs = portalprefs::New(pool),
          .Aliases = portalaliases::New(pool),
          .AliasMailer = std::make_shared<portalaliases::Mailer>(portalaliases::Mailer{
              .From = envOr("ORVANE_PORTAL_FROM", ""), .PortalBase = portalBase}),
      });
      portalHandler->Register(root);
    }
  } else {
    handlers::RegisterDBFallback(api);
  }

  // Main listener.
  http::Server server(engine, http::ServerOptions{.Addr = listenAddr});
  Outcome outcome;
  std::thread serveThread([&] {
    log::Info("orvane-api listening", {log::String("addr", listenAddr), log::String("version", kVersion)});
    if (auto st = server.Serve(); !st) outcome.fail(st.error());
  });
  std::thread signalThread([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    outcome.signal();
  });

  // Agent listener for peers: mutual TLS with the cluster's certificates,
  // only when this node holds its peer material. Its failure never stops
  // the main listener.
  std::unique_ptr<http::Engine> agentEngine;
  std::unique_ptr<http::Server> agentServer;
  std::thread agentThread;
  if (auto tls = clusterCA.ServerTLSConfig(); !tls) {
    log::Info("peer certificate missing \xe2\x80\x94 mTLS agent listener disabled", {log::Err(tls.error())});
  } else {
    const std::string agentAddr = envOr("ORVANE_AGENT_LISTEN", "127.0.0.1:8443");
    agentEngine = handlers::AgentEngine(clusterStore, "local", "/var/lib/orvane/quarantine");
    agentServer = std::make_unique<http::Server>(*agentEngine, http::ServerOptions{.Addr = agentAddr, .TLS = *tls});
    agentThread = std::thread([&, agentAddr] {
      log::Info("orvane-agent (mTLS) listening", {log::String("addr", agentAddr)});
      if (auto st = agentServer->Serve(); !st) log::Error("agent mTLS listener", {log::Err(st.error())});
    });
  }

  {
    std::unique_lock lk(outcome.mu);
    outcome.cv.wait(lk, [&] { return outcome.serverErr || outcome.signaled; });
    if (outcome.serverErr) {
      log::Error("server error", {log::Err(*outcome.serverErr)});
      _exit(1);  // no orderly shutdown on a listener failure
    }
  }

  log::Info("shutdown signal received");
  auto shutdownCtx = Context::WithTimeout(Context::Background(), 15s);
  if (agentServer) {
    (void)agentServer->Shutdown(shutdownCtx);  // first; its result does not matter
    agentThread.join();
  }
  if (auto st = server.Shutdown(shutdownCtx); !st) {
    log::Error("shutdown error", {log::Err(st.error())});
    _exit(1);
  }
  serveThread.join();
  log::Info("shutdown complete");
  shutdownCtx.Cancel();
  // The signal thread is parked in sigwait; it ends with the process.
  signalThread.detach();
  if (pool) pool->Close();
  startCtx.Cancel();
  return 0;
}
