#pragma once
// Cluster views: the mail queue and the service log of every node, and a
// node's quarantine blob files. Each node answers for itself on the "local"
// routes (from nodeviews); the fan-out routes call the same local route on
// every registered node at once. With a peer certificate the calls go to the peers' mTLS
// agent listener; without one, to their main API with no credentials at all,
// so peers that gate their local views answer with a refusal.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/services/aggregator/aggregator.hpp"
#include "internal/services/cluster/cluster.hpp"

namespace orvane::handlers {

namespace http = platform::http;

inline constexpr std::string_view kAgentPathBase = "/api/v1/agent";
inline constexpr std::string_view kClusterPathBase = "/api/v1/cluster";
inline constexpr std::string_view kDefaultTail = "50";
inline constexpr int kMaxTail = 1000;
inline constexpr std::string_view kNodeIDHeader = "X-Orvane-Node-Id";
// Logged once per process, at the first fan-out with registered nodes but no
// peer certificate.
inline constexpr std::string_view kNoPeerCertWarning =
    "cluster views need peer certificates \xe2\x80\x94 peers were called without credentials";
inline constexpr std::string_view kNoPeerCertHint =
    "issue this node's peer certificate (orvane-ctl issue-peer-cert) and restart orvane-api";

// The fan-out results as {"peers": [...]}'s list, per result (keys sorted):
// api_url, body (the peer's JSON embedded) or error, duration_ms, node_id.
std::string mapResults(const std::vector<aggregator::PeerResult>& results);

// The journal view's line count: 1..1000, else 50.
int parseTail(std::string_view text);

class ClusterViews {
 public:
  std::shared_ptr<cluster::Store> Store;
  std::string LocalNodeID = "local";
  std::string QuarantineDir = "/var/lib/orvane/quarantine";
  // The fan-out's mTLS client; null without a peer certificate.
  std::shared_ptr<aggregator::HTTPDoer> MTLSClient;
  std::string AgentPathBase = std::string(kAgentPathBase);

  // The six /cluster view routes on g (the "/api/v1" group). The views must
  // outlive the engine.
  void Register(http::Group& g);

  // Fan-out of MailQueueLocal: 200 {"peers": [...]}; with no registered node
  // exactly MailQueueLocal's answer; 500 when the registry cannot be read.
  // Without MTLSClient the list starts with this node's own answer
  // (node_id LocalNodeID, api_url "").
  http::Response MailQueue(http::Request& req);
  // 200 {"entries": [...] | null, "node_id"}; a failing postqueue gives [].
  http::Response MailQueueLocal(http::Request& req);
  // Fan-out of LogsLocal with the caller's "tail".
  http::Response Logs(http::Request& req);
  // 200 {"lines": [journal entries as JSON], "node_id"}.
  http::Response LogsLocal(http::Request& req);
  // This node's blob only, as QuarantineBlobLocal.
  http::Response QuarantineBlob(http::Request& req);
  // 200 message/rfc822 streamed from <QuarantineDir>/<id>.eml; 400 "invalid
  // id"; 404 {"error": "blob not found on this node", "node_id"}.
  http::Response QuarantineBlobLocal(http::Request& req);

 private:
  http::Response fanOut(http::Request& req, std::string_view localPath, http::Response (ClusterViews::*local)(http::Request&));
  // Shared by copies, so the warning stays once per process.
  std::shared_ptr<std::once_flag> warnNoPeerCert_ = std::make_shared<std::once_flag>();
};

}  // namespace orvane::handlers
