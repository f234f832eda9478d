#pragma once
// The engine of the mTLS agent listener: what peers call on this node for
// the cluster views and the rolling upgrade. It has no session gate; the TLS
// handshake with a certificate of the cluster's authority is the access
// control (the listener requires and verifies client certificates).
#include <memory>
#include <string>

#include "internal/platform/http/http.hpp"
#include "internal/services/apt/apt.hpp"
#include "internal/services/cluster/cluster.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// A fresh engine with the crash guard and exactly these routes:
//   GET  /healthz                                  {"role":"agent","status":"ok"}
//   GET  /api/v1/agent/mail-queue/local            as ClusterViews::MailQueueLocal
//   GET  /api/v1/agent/logs/local                  as ClusterViews::LogsLocal
//   GET  /api/v1/agent/quarantine/:id/blob/local   as ClusterViews::QuarantineBlobLocal
//   POST /api/v1/agent/upgrade                     as SystemHandler::TriggerUpgrade
// A request that arrives without a verified client certificate (the engine
// served without the agent TLS configuration) is refused with 403.
std::unique_ptr<http::Engine> AgentEngine(std::shared_ptr<cluster::Store> store, std::string localNodeID,
                                          std::string quarantineDir, apt::Files files = {});

}  // namespace orvane::handlers
