#include "internal/handlers/agent.hpp"

#include <utility>

#include "internal/handlers/clusterviews.hpp"
#include "internal/handlers/system.hpp"
#include "internal/platform/json/object.hpp"

namespace orvane::handlers {

namespace json = platform::json;

std::unique_ptr<http::Engine> AgentEngine(std::shared_ptr<cluster::Store> store, std::string localNodeID,
                                          std::string quarantineDir, apt::Files files) {
  auto views = std::make_shared<ClusterViews>();
  views->Store = std::move(store);
  views->LocalNodeID = std::move(localNodeID);
  views->QuarantineDir = std::move(quarantineDir);
  // The upgrade start only: no registry, no client, no node id.
  auto system = std::make_shared<SystemHandler>(nullptr, nullptr, "", SystemSettings{.Files = std::move(files)});

  auto e = std::make_unique<http::Engine>();
  e->Use(http::PanicRecovery());
  // The listener's TLS already refuses clients without a cluster
  // certificate; this keeps the routes closed should the engine ever be
  // served without it.
  e->Use([](http::Request& req, const http::Handler& next) {
    if (!req.PeerCert()) return http::ErrorJSON(403, "client certificate required");
    return next(req);
  });
  e->GET("/healthz", [](http::Request&) {
    return http::Response::JSON(200, json::Object{{"role", "agent"}, {"status", "ok"}}.Encode());
  });
  auto agent = e->Sub(std::string(kAgentPathBase));
  agent.GET("/mail-queue/local", [views](http::Request& r) { return views->MailQueueLocal(r); });
  agent.GET("/logs/local", [views](http::Request& r) { return views->LogsLocal(r); });
  agent.GET("/quarantine/:id/blob/local", [views](http::Request& r) { return views->QuarantineBlobLocal(r); });
  agent.POST("/upgrade", [system](http::Request& r) { return system->TriggerUpgrade(r); });
  return e;
}

}  // namespace orvane::handlers
