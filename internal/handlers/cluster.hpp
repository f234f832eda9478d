#pragma once
// /cluster: the node registry and the join protocol. The registration and
// certificate routes are open (the one-time join token is the credential);
// the gates' skip lists decide that, not this handler.
#include <memory>
#include <string>

#include "internal/platform/http/http.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/cluster/cluster.hpp"
#include "internal/services/cluster/slots.hpp"
#include "internal/services/clustertls/clustertls.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// Body of POST /cluster/join-token (optional).
struct joinTokenRequest {
  std::string IssuedBy;
  std::string Note;
};
inline const auto kJoinTokenRequestFields = platform::json::Table<joinTokenRequest>{"joinTokenRequest", {
    {"issued_by", &joinTokenRequest::IssuedBy},
    {"note", &joinTokenRequest::Note},
}};
inline const auto& TableOf(const joinTokenRequest*) { return kJoinTokenRequestFields; }

// Body of POST /cluster/register.
struct registerRequest {
  std::string Token;
  cluster::Node Node;
};
inline const auto kRegisterRequestFields = platform::json::Table<registerRequest>{"registerRequest", {
    {"token", &registerRequest::Token},
    {"node", &registerRequest::Node},
}};
inline const auto& TableOf(const registerRequest*) { return kRegisterRequestFields; }

// Body of POST /cluster/heartbeat.
struct heartbeatRequest {
  std::string ID;
};
inline const auto kHeartbeatRequestFields = platform::json::Table<heartbeatRequest>{"heartbeatRequest", {
    {"id", &heartbeatRequest::ID},
}};
inline const auto& TableOf(const heartbeatRequest*) { return kHeartbeatRequestFields; }

// Body of POST /cluster/issue-cert.
struct issueCertRequest {
  std::string Token;
  std::string CSR;
};
inline const auto kIssueCertRequestFields = platform::json::Table<issueCertRequest>{"issueCertRequest", {
    {"token", &issueCertRequest::Token},
    {"csr", &issueCertRequest::CSR},
}};
inline const auto& TableOf(const issueCertRequest*) { return kIssueCertRequestFields; }

// The 409 text of a removal of the primary's own registry entry.
inline constexpr std::string_view kPrimaryOwnEntry = "the primary's own entry cannot be removed";

// The 503 text of issue-cert on a node without an authority.
inline constexpr std::string_view kCANotInitialised =
    "cluster CA not initialised \xe2\x80\x94 run `orvane-ctl cluster-init`";

class ClusterHandler {
 public:
  // store: the process's one registry; ca: the authority's store
  // ("/etc/orvane/secret"); repl: the database's replication slots and
  // published primary, null without a database.
  ClusterHandler(std::shared_ptr<cluster::Store> store, clustertls::Store ca,
                 std::shared_ptr<cluster::Replication> repl = nullptr)
      : store_(std::move(store)), ca_(std::move(ca)), repl_(std::move(repl)) {}

  // GET /cluster/nodes, DELETE /cluster/nodes/:id, POST /cluster/join-token,
  // POST /cluster/register, POST /cluster/heartbeat, POST /cluster/issue-cert,
  // GET /cluster/ca on g (the "/api/v1" group). The handler must outlive the
  // engine.
  void Register(http::Group& g);

  // 200 {"nodes": [...] or null}; 500 with the error text.
  http::Response ListNodes(http::Request& req);
  // Removes a node and drops its replication slot (cluster::SlotName):
  // 200 {"nodes","slot","slot_dropped"}; 404 unknown id; 409 for the
  // primary's own entry, a slot still streaming, or a database that is a
  // replica; 503 without a database; 500 with the error text.
  http::Response RemoveNode(http::Request& req);
  // 200 with the new JoinToken; a missing or undecodable body counts as
  // empty; issued_by defaults to "system". 500 with the error text.
  http::Response IssueToken(http::Request& req);
  // The join registration: 200 {"nodes": [...]}; 400 decode error; 401 token
  // error; 400 registration error (the token is spent by then).
  http::Response Register_(http::Request& req);
  // 200 {"status":"ok"}; 400 decode error; 404 with the error text.
  http::Response Heartbeat(http::Request& req);
  // 200 {"cert_pem"}; 400 decode error; 401 token error; 503 without an
  // authority (token spent all the same); 400 signing error.
  http::Response IssueCert(http::Request& req);
  // 200 {"not_after","not_before","organisation"}; 404 "ca_not_found".
  http::Response GetCA(http::Request& req);

 private:
  std::shared_ptr<cluster::Store> store_;
  clustertls::Store ca_;
  std::shared_ptr<cluster::Replication> repl_;
};

}  // namespace orvane::handlers
