#include "cmd/orvane-api/app.hpp"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "internal/handlers/agent.hpp"
#include "internal/handlers/gates.hpp"
#include "internal/handlers/health.hpp"
#include "internal/database/poolwait.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/proxy/proxy.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/digest/digest.hpp"
#include "internal/services/dkim/dkim.hpp"
#include "internal/services/dmarc/repo.hpp"
#include "internal/services/domains/repo.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "internal/services/mailfilters/filters.hpp"
#include "internal/services/portalaliases/aliases.hpp"
#include "internal/services/portalprefs/prefs.hpp"
#include "internal/services/postfix/generator.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "internal/services/rspamd/generator.hpp"

namespace orvane::app {

namespace {

using namespace std::chrono_literals;
namespace log = platform::log;

// The administrator API's database-backed groups and the public end-user
// routes. Repositories and generators are built once and shared by the
// handlers that use them.
void buildDatabaseParts(App& a, const AppOptions& o, http::Group& api) {
  const auto& pool = o.Pool;
  a.AuditRepo = audit::New(pool);
  a.DomainRepo = domains::New(pool);
  a.MailConfigRepo = mailconfig::New(pool);
  a.DKIMRepo = dkim::New(pool);
  a.FilterRepo = mailfilters::New(pool);
  a.QuarantineRepo = quarantine::New(pool);
  a.PostfixGen = std::make_shared<postfix::Generator>();
  a.PostfixGen->Repo = a.DomainRepo;
  // The service account changes main.cf only through the root helper.
  a.PostfixGen->PostconfThroughHelper = ::geteuid() != 0;
  a.RspamdGen = std::make_shared<rspamd::Generator>();
  a.RspamdGen->DKIMRepo = a.DKIMRepo;
  a.RspamdGen->Domains = a.DomainRepo;  // names for domain-scoped content rules

  a.Domains.emplace(a.DomainRepo, a.AuditRepo, handlers::PostfixGenerate(a.PostfixGen));
  a.Domains->Register(api);
  a.Audit.emplace(a.AuditRepo).Register(api);
  a.Postfix.emplace(a.PostfixGen, a.MailConfigRepo).Register(api);
  a.Rspamd.emplace(a.RspamdGen, a.MailConfigRepo, a.FilterRepo).Register(api);
  a.DKIM.emplace(a.DKIMRepo, a.AuditRepo, handlers::RspamdGenerate(a.RspamdGen)).Register(api);
  a.Quarantine.emplace(a.QuarantineRepo, a.AuditRepo).Register(api);
  a.MailConfig.emplace(a.MailConfigRepo, a.AuditRepo, handlers::PostfixApplyMainCf(a.PostfixGen),
                       handlers::RspamdApplyMailConfig(a.RspamdGen));
  a.MailConfig->Register(api);
  a.MailFilters.emplace(a.FilterRepo, a.AuditRepo, a.RspamdGen).Register(api);
  a.DMARC.emplace(dmarc::New(pool), a.AuditRepo).Register(api);
  a.Digest.emplace(digest::Runner{.Pool = pool, .PortalBase = o.PortalBase}, digest::Tokens(pool), a.QuarantineRepo,
                   a.AuditRepo);
  a.Digest->Register(api);

  // Public end-user routes, outside /api/v1.
  auto root = a.Engine.Root();
  a.Digest->RegisterPublic(root);
  if (a.PortalSigner) {
    const session::Signer* signer = &*a.PortalSigner;
    auto aliases = portalaliases::New(pool);
    a.PortalSession.emplace(handlers::PortalSessionHandler::Deps{
        .Domains = a.DomainRepo,
        .Audit = a.AuditRepo,
        .Signer = signer,
        .SignIn = a.PortalSignIn = std::make_shared<signin::Guard>(signin::kPortalConcurrent),
    });
    a.PortalQuarantine.emplace(handlers::PortalQuarantineHandler::Deps{
        .Quarantine = a.QuarantineRepo,
        .Aliases = aliases,
        .Audit = a.AuditRepo,
        .Signer = signer,
    });
    a.PortalFilters.emplace(handlers::PortalFiltersHandler::Deps{
        .Filters = a.FilterRepo,
        .Audit = a.AuditRepo,
        .Signer = signer,
        .MaxFilters = o.PortalLimits.MaxFilters,
    });
    a.PortalPrefs.emplace(handlers::PortalPrefsHandler::Deps{
        .Prefs = portalprefs::New(pool),
        .Aliases = aliases,
        .AliasMailer = std::make_shared<portalaliases::Mailer>(
            portalaliases::Mailer{.From = o.PortalFrom, .PortalBase = o.PortalBase}),
        .Audit = a.AuditRepo,
        .Signer = signer,
        .MaxAliases = o.PortalLimits.MaxAliases,
    });
    a.PortalSession->Register(root);
    a.PortalQuarantine->Register(root);
    a.PortalFilters->Register(root);
    a.PortalPrefs->Register(root);
  }
}

// The families read at scrape time from the parts that keep their own
// counts: the pool, the sign-in limits and the quarantine intake.
void addCollectors(const App& a, std::shared_ptr<database::Pool> pool, http::RequestMetrics& m) {
  if (pool) {
    m.AddCollector([pool](http::MetricsText& t) {
      const auto st = pool->Stats();
      const auto w = database::WaitStats(*pool);
      t.Family("orvane_db_pool_connections", "gauge", "Open database connections, lent to a caller or idle.");
      t.Sample("orvane_db_pool_connections", {{"state", "in_use"}}, static_cast<uint64_t>(st.Open - st.Idle));
      t.Sample("orvane_db_pool_connections", {{"state", "idle"}}, static_cast<uint64_t>(st.Idle));
      t.Family("orvane_db_pool_max_connections", "gauge", "Bound on open database connections.");
      t.Sample("orvane_db_pool_max_connections", {}, static_cast<uint64_t>(st.MaxConns));
      t.Family("orvane_db_pool_acquires_total", "counter", "Database connections asked for.");
      t.Sample("orvane_db_pool_acquires_total", {}, w.Acquires);
      t.Family("orvane_db_pool_waits_total", "counter", "Connection requests that found every connection lent.");
      t.Sample("orvane_db_pool_waits_total", {}, w.Waits);
      t.Family("orvane_db_pool_wait_failures_total", "counter",
               "Connection requests whose deadline passed while waiting for a connection.");
      t.Sample("orvane_db_pool_wait_failures_total", {}, w.WaitsFailed);
      t.Family("orvane_db_pool_wait_seconds_total", "counter", "Time spent waiting for a free connection.");
      t.Sample("orvane_db_pool_wait_seconds_total", {}, w.WaitSeconds);
    });
  }
  const App* app = &a;
  m.AddCollector([app](http::MetricsText& t) {
    struct Route {
      const char* Name;
      const signin::Guard* Guard;
    };
    const Route routes[] = {{"admin", app->AdminSignIn.get()}, {"portal", app->PortalSignIn.get()}};
    t.Family("orvane_signin_refused_total", "counter", "Sign-ins refused for a wrong password, by sign-in.");
    for (const auto& r : routes)
      if (r.Guard) t.Sample("orvane_signin_refused_total", {{"route", r.Name}}, r.Guard->Failures.Refused());
    t.Family("orvane_signin_throttled_total", "counter", "Sign-ins answered 429 after too many failures, by sign-in.");
    for (const auto& r : routes)
      if (r.Guard) t.Sample("orvane_signin_throttled_total", {{"route", r.Name}}, r.Guard->Failures.Throttled());
    t.Family("orvane_signin_busy_total", "counter",
             "Sign-ins answered 503 because every password check slot was taken, by sign-in.");
    for (const auto& r : routes)
      if (r.Guard) t.Sample("orvane_signin_busy_total", {{"route", r.Name}}, r.Guard->Running.Busy());
    if (app->Quarantine) {
      t.Family("orvane_quarantine_stored_messages_total", "counter", "Messages stored by the quarantine intake.");
      t.Sample("orvane_quarantine_stored_messages_total", {}, app->Quarantine->Stored());
      t.Family("orvane_quarantine_stored_bytes_total", "counter", "Bytes of the messages the quarantine intake stored.");
      t.Sample("orvane_quarantine_stored_bytes_total", {}, app->Quarantine->StoredBytes());
    }
  });
}

}  // namespace

std::unique_ptr<App> BuildApp(AppOptions o) {
  auto app = std::make_unique<App>();
  App& a = *app;
  auto& engine = a.Engine;

  // Engine and gates. A route sees the gates installed before it was
  // registered; unknown paths pass all of them. The metrics gate comes first
  // so that it also sees the panic gate's answers.
  if (o.Metrics) engine.Use(o.Metrics->Gate());
  engine.Use(http::PanicRecovery());
  engine.Use(proxy::WriteMethods(proxy::DefaultConfig(),
                                 o.Primary ? o.Primary : std::make_shared<proxy::StandalonePrimary>()));
  // Answered from memory, like every gate in front of it (reads never ask
  // the resolver): on the I/O thread.
  engine.GET("/healthz", handlers::Health(o.Version), {.Inline = true});

  a.SetupStore.emplace(o.SetupDir);
  a.Setup.emplace(*a.SetupStore);
  engine.Use(a.Setup->SetupGate(handlers::kSetupGateSkipPrefixes, handlers::kSkipExactPaths));

  if (auto s = session::NewSignerFromPath(o.SessionSecretPath); s) {
    a.Signer = std::move(*s);
  } else {
    log::Error("session signer setup failed", {log::Err(s.error())});
  }
  if (auto s = session::NewPortalSignerFromPath(o.PortalSecretPath); s) {
    a.PortalSigner = std::move(*s);
  } else {
    log::Error("portal signer setup failed; portal disabled", {log::Err(s.error())});
  }
  engine.Use(handlers::AuthRequired({a.Signer ? &*a.Signer : nullptr, handlers::kAuthSkipPrefixes,
                                     handlers::kSkipExactPaths}));

  // The web front end: public, before setup too, with or without a database.
  auto root = engine.Root();
  a.Web.emplace(o.WebFiles).Register(root);

  // Administrator API.
  auto api = engine.Sub("/api/v1");
  a.Setup->Register(api);
  if (a.Signer) {
    a.AdminSignIn = std::make_shared<signin::Guard>(signin::kAdminConcurrent);
    a.Auth.emplace(*a.SetupStore, *a.Signer, a.AdminSignIn);
    a.Auth->Register(api);
  }

  // Cluster registry and join protocol. One registry store for the process:
  // its lock is what serialises the read-modify-writes of cluster.json.
  a.ClusterStore = std::make_shared<cluster::Store>(o.ClusterDir);
  a.ClusterCA.emplace(clustertls::Store{o.ClusterTLSDir});
  a.Cluster.emplace(a.ClusterStore, *a.ClusterCA, o.Pool ? cluster::NewPGReplication(o.Pool) : nullptr);
  a.Cluster->Register(api);
  a.Replication.emplace(a.ClusterStore, o.Pool, o.ReplicationAddress);
  a.Replication->Register(api);

  // Cluster views and system routes. With this node's peer certificate the
  // fan-out and the rolling upgrade reach peers over mTLS.
  if (auto tls = a.ClusterCA->ClientTLSConfig(); !tls) {
    log::Info("no cluster peer cert yet \xe2\x80\x94 fan-out stays on cookie paths", {log::Err(tls.error())});
  } else {
    a.MTLSClient = aggregator::NewClient({.TLS = *tls, .Timeout = 10s});
    log::Info("cluster mTLS client loaded \xe2\x80\x94 fan-out uses /api/v1/agent on peers");
  }
  auto& views = a.ClusterViews.emplace();
  views.Store = a.ClusterStore;
  views.LocalNodeID = o.LocalNodeID;
  views.QuarantineDir = o.QuarantineDir;
  views.MTLSClient = a.MTLSClient;
  views.AgentPathBase = std::string(handlers::kAgentPathBase);
  views.Register(api);
  a.System.emplace(a.ClusterStore, a.MTLSClient, o.LocalNodeID);
  a.System->Register(api);

  if (o.Pool) {
    buildDatabaseParts(a, o, api);
  } else {
    handlers::RegisterDBFallback(api);
  }
  // Replication state and promotion; without a database the role reads
  // "unknown" and a promotion answers 503.
  a.ClusterDatabase.emplace(handlers::ClusterDatabaseHandler::Deps{
      .Store = a.ClusterStore, .Pool = o.Pool, .Audit = a.AuditRepo, .APIURL = o.APIURL});
  a.ClusterDatabase->Register(api);

  // Agent engine for peers: mutual TLS with the cluster's certificates,
  // only when this node holds its peer material.
  if (auto tls = a.ClusterCA->ServerTLSConfig(); !tls) {
    log::Info("peer certificate missing \xe2\x80\x94 mTLS agent listener disabled", {log::Err(tls.error())});
  } else {
    a.AgentTLS = *tls;
    a.AgentEngine = handlers::AgentEngine(a.ClusterStore, o.LocalNodeID, o.QuarantineDir);
  }
  if (o.Metrics) {
    o.Metrics->SetRoutes(engine.Routes());
    addCollectors(a, o.Pool, *o.Metrics);
  }
  return app;
}

}  // namespace orvane::app
