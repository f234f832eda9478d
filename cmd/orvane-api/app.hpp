#pragma once
// The request side of orvane-api: stores, repositories, generators and
// handlers wired onto the main engine, plus the agent engine when this node
// holds its peer material. main.cpp adds only process concerns (signals,
// listeners, shutdown); tests build the same App to look at its routes.
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/database/database.hpp"
#include "internal/handlers/audit.hpp"
#include "internal/handlers/auth.hpp"
#include "internal/handlers/cluster.hpp"
#include "internal/handlers/clusterdb.hpp"
#include "internal/handlers/clusterviews.hpp"
#include "internal/handlers/digest.hpp"
#include "internal/handlers/dkim.hpp"
#include "internal/handlers/dmarc.hpp"
#include "internal/handlers/domains.hpp"
#include "internal/handlers/mailconfig.hpp"
#include "internal/handlers/mailfilters.hpp"
#include "internal/handlers/portal_filters.hpp"
#include "internal/handlers/portal_prefs.hpp"
#include "internal/handlers/portal_quarantine.hpp"
#include "internal/handlers/portal_session.hpp"
#include "internal/handlers/postfix.hpp"
#include "internal/handlers/quarantine.hpp"
#include "internal/handlers/replication.hpp"
#include "internal/handlers/rspamd.hpp"
#include "internal/handlers/setup.hpp"
#include "internal/handlers/system.hpp"
#include "internal/handlers/web.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/metrics.hpp"
#include "internal/platform/http/tls.hpp"
#include "internal/proxy/proxy.hpp"
#include "internal/services/aggregator/aggregator.hpp"
#include "internal/services/cluster/cluster.hpp"
#include "internal/services/clustertls/clustertls.hpp"
#include "internal/services/session/signer.hpp"
#include "internal/services/setup/store.hpp"
#include "internal/webassets/webassets.hpp"

namespace orvane::app {

namespace http = platform::http;

// Everything the wiring reads from outside. The defaults are the installed
// program's paths; main fills the rest from the environment.
struct AppOptions {
  std::string Version = "0.1.0";
  // Null puts the service in reduced mode: database-backed paths answer 503.
  std::shared_ptr<database::Pool> Pool{};
  std::string SessionSecretPath{};        // "" = session::kDefaultSecretPath
  std::string PortalSecretPath{};         // "" = session::kDefaultPortalSecretPath
  std::string SetupDir = std::string(setup::kDefaultDir);
  std::string ClusterDir = std::string(cluster::kDefaultDir);
  std::string ClusterTLSDir = std::string(clustertls::kDefaultDir);
  std::string QuarantineDir = "/var/lib/orvane/quarantine";
  std::string LocalNodeID = "local";
  std::string PortalBase = "http://127.0.0.1";  // ORVANE_PORTAL_BASE
  std::string PortalFrom{};                     // ORVANE_PORTAL_FROM
  handlers::PortalLimits PortalLimits{};        // ORVANE_PORTAL_MAX_FILTERS, ORVANE_PORTAL_MAX_ALIASES
  // The web front end's files (orvane-api passes webassets::Embedded()).
  // The routes exist without them too and answer 404.
  std::span<const webassets::File> WebFiles{};
  // Tells the write-forwarding gate whether this node is a replica and
  // where its primary is (ORVANE_PRIMARY_RESOLVER); null = StandalonePrimary.
  std::shared_ptr<proxy::PrimaryResolver> Primary{};
  // Where replicas reach this node's PostgreSQL (ORVANE_PG_REPLICATION_HOST,
  // ORVANE_PG_REPLICATION_PORT, else the database connection string).
  replication::Address ReplicationAddress{};
  // This node's API URL as the other nodes reach it (ORVANE_API_URL): what
  // a promotion through the API publishes.
  std::string APIURL{};
  // Counts the main engine's requests and gathers the other families when
  // set (ORVANE_METRICS_LISTEN); it must outlive the App.
  std::shared_ptr<http::RequestMetrics> Metrics{};
};

// Handlers keep pointers into this object and the engines' routes point at
// the handlers, so an App never moves: BuildApp hands out a unique_ptr.
// Members are destroyed in reverse order, engines first.
struct App {
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::optional<setup::Store> SetupStore;
  std::optional<session::Signer> Signer;
  std::optional<session::Signer> PortalSigner;
  std::shared_ptr<cluster::Store> ClusterStore;
  std::optional<clustertls::Store> ClusterCA;
  std::shared_ptr<aggregator::HTTPDoer> MTLSClient;  // null without peer material
  // Limits of the two password sign-ins; null when that sign-in is absent.
  std::shared_ptr<signin::Guard> AdminSignIn, PortalSignIn;

  std::optional<handlers::SetupHandler> Setup;
  std::optional<handlers::AuthHandler> Auth;  // absent when the session signer failed
  std::optional<handlers::ClusterHandler> Cluster;
  std::optional<handlers::ReplicationHandler> Replication;
  std::optional<handlers::ClusterViews> ClusterViews;
  std::optional<handlers::ClusterDatabaseHandler> ClusterDatabase;
  std::optional<handlers::SystemHandler> System;
  std::optional<handlers::WebHandler> Web;

  // Database-backed parts: set only with a pool.
  std::shared_ptr<audit::Repo> AuditRepo;
  std::shared_ptr<domains::Repo> DomainRepo;
  std::shared_ptr<mailconfig::Repo> MailConfigRepo;
  std::shared_ptr<dkim::Repo> DKIMRepo;
  std::shared_ptr<mailfilters::Repo> FilterRepo;
  std::shared_ptr<quarantine::Repo> QuarantineRepo;
  std::shared_ptr<postfix::Generator> PostfixGen;
  std::shared_ptr<rspamd::Generator> RspamdGen;
  std::optional<handlers::DomainsHandler> Domains;
  std::optional<handlers::AuditHandler> Audit;
  std::optional<handlers::PostfixHandler> Postfix;
  std::optional<handlers::RspamdHandler> Rspamd;
  std::optional<handlers::DKIMHandler> DKIM;
  std::optional<handlers::QuarantineHandler> Quarantine;
  std::optional<handlers::MailConfigHandler> MailConfig;
  std::optional<handlers::MailFiltersHandler> MailFilters;
  std::optional<handlers::DMARCHandler> DMARC;
  std::optional<handlers::DigestHandler> Digest;
  // The portal's four areas; they also need the portal signer.
  std::optional<handlers::PortalSessionHandler> PortalSession;
  std::optional<handlers::PortalQuarantineHandler> PortalQuarantine;
  std::optional<handlers::PortalFiltersHandler> PortalFilters;
  std::optional<handlers::PortalPrefsHandler> PortalPrefs;

  // The mTLS agent listener: both set, or both null when this node has no
  // peer certificate yet.
  std::shared_ptr<http::TLSConfig> AgentTLS;
  std::unique_ptr<http::Engine> AgentEngine;

  http::Engine Engine;
};

// Builds every part and registers the routes in the order the gates need
// (a route sees only the gates installed before it). Failures of optional
// parts are logged and leave those parts out, as the program always did.
std::unique_ptr<App> BuildApp(AppOptions o);

}  // namespace orvane::app
