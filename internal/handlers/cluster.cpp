/*
 * Administers cluster membership: listing and removing nodes, issuing and spending join tokens,
 * registering nodes, heartbeats, signing node certificate requests and publishing the authority's
 * validity dates. Removing a node needs the replication manager: the primary's own entry is
 * refused, the node's replication slot is dropped before its record, and each failure maps to a
 * status. Registration and certificate issue both spend the join token before anything else is
 * checked.
 */
#include "internal/handlers/cluster.hpp"

#include <optional>
#include <vector>

#include "internal/handlers/binding.hpp"
#include "internal/handlers/health.hpp"
#include "internal/platform/json/object.hpp"

namespace orvane::handlers {

namespace {

namespace json = platform::json;

// Each table is built once on first use; the quoted record name is what rule failures report.
const RuleTable<registerRequest>& registerRules() {
  static const RuleTable<registerRequest> table{"registerRequest", {
      {"Token", &registerRequest::Token, {Required()}},
  }};
  return table;
}

const RuleTable<heartbeatRequest>& heartbeatRules() {
  static const RuleTable<heartbeatRequest> table{"heartbeatRequest", {
      {"ID", &heartbeatRequest::ID, {Required()}},
  }};
  return table;
}

const RuleTable<issueCertRequest>& issueCertRules() {
  static const RuleTable<issueCertRequest> table{"issueCertRequest", {
      {"Token", &issueCertRequest::Token, {Required()}},
      {"CSR", &issueCertRequest::CSR, {Required()}},
  }};
  return table;
}

http::Response nodesAnswer(const cluster::State& st) {
  return http::Response::JSON(200, json::Object{{"nodes", st.Nodes}}.Encode());
}

std::string_view withoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// The entry of the node that owns this registry: the one the registry names
// as local, or the one at the URL the primary published.
bool isPrimaryEntry(const cluster::State& st, const cluster::Node& n, std::string_view publishedURL) {
  // An empty local ID matches nothing, so a node with an empty ID is not taken as local.
  if (!st.LocalNodeID.empty() && n.ID == st.LocalNodeID) return true;
  // An empty published URL likewise matches no node.
  return !publishedURL.empty() && withoutTrailingSlashes(n.APIURL) == withoutTrailingSlashes(publishedURL);
}

}  // namespace

void ClusterHandler::Register(http::Group& g) {
  g.GET("/cluster/nodes", [this](http::Request& r) { return ListNodes(r); });
  g.DELETE("/cluster/nodes/:id", [this](http::Request& r) { return RemoveNode(r); });
  g.POST("/cluster/join-token", [this](http::Request& r) { return IssueToken(r); });
  // Register_ is node registration; Register itself is this route setup.
  g.POST("/cluster/register", [this](http::Request& r) { return Register_(r); });
  g.POST("/cluster/heartbeat", [this](http::Request& r) { return Heartbeat(r); });
  g.POST("/cluster/issue-cert", [this](http::Request& r) { return IssueCert(r); });
  g.GET("/cluster/ca", [this](http::Request& r) { return GetCA(r); });
}

http::Response ClusterHandler::ListNodes(http::Request&) {
  auto st = store_->Load();
  if (!st) return http::ErrorJSON(500, st.error().Text());
  return nodesAnswer(*st);
}

http::Response ClusterHandler::RemoveNode(http::Request& req) {
  // Without the replication manager no slot can be dropped, so removal answers through
  // dbUnavailable.
  if (!repl_) return dbUnavailable(req);
  const std::string id = req.Param("id");
  auto st = store_->Load();
  if (!st) return http::ErrorJSON(500, st.error().Text());
  const cluster::Node* node = nullptr;
  if (st->Nodes) {
    // There is no break, so with duplicate IDs the last matching entry is the one checked.
    for (const auto& n : *st->Nodes) {
      if (n.ID == id) node = &n;
    }
  }
  if (node == nullptr) return http::ErrorJSON(404, cluster::kUnknownNodeID.text);
  auto published = repl_->PrimaryURL(req.Ctx());
  if (!published) return http::ErrorJSON(500, published.error().Text());
  // Answered with 409 before anything changes: the primary's own entry and slot are left in place.
  if (isPrimaryEntry(*st, *node, *published)) return http::ErrorJSON(409, kPrimaryOwnEntry);

  // The slot first: while the node still streams through it, the node stays
  // registered.
  const std::string slot = cluster::SlotName(id);
  // An active slot or a replica database gives 409 and leaves the node registered; any other
  // failure gives 500.
  auto dropped = repl_->DropSlot(req.Ctx(), slot);
  if (!dropped) {
    if (dropped.error().Is(cluster::kSlotActive)) return http::ErrorJSON(409, dropped.error().Text());
    if (dropped.error().Is(cluster::kDatabaseIsReplica)) {
      return http::ErrorJSON(409, "this node's database is a replica: remove nodes on the primary");
    }
    return http::ErrorJSON(500, dropped.error().Text());
  }
  // The node can still be reported unknown here if it went away after the Load above, which
  // answers 404.
  auto after = store_->RemoveNode(id);
  if (!after) {
    if (after.error().Is(cluster::kUnknownNodeID)) return http::ErrorJSON(404, after.error().Text());
    return http::ErrorJSON(500, after.error().Text());
  }
  return http::Response::JSON(200, json::Object{
                                       {"nodes", after->Nodes},
                                       {"slot", slot},
                                       {"slot_dropped", *dropped},
                                   }.Encode());
}

http::Response ClusterHandler::IssueToken(http::Request& req) {
  // The body is optional: anything that does not decode counts as empty.
  joinTokenRequest in;
  // A decode failure is ignored, so a malformed body issues a token just as an empty one would.
  if (auto decoded = json::Decode<joinTokenRequest>(req.Body())) in = std::move(*decoded);
  if (in.IssuedBy.empty()) in.IssuedBy = "system";
  auto tok = store_->IssueJoinToken(in.IssuedBy, in.Note);
  if (!tok) return http::ErrorJSON(500, tok.error().Text());
  return http::Response::JSON(200, json::Encode(*tok));
}

http::Response ClusterHandler::Register_(http::Request& req) {
  auto in = Bind(req, registerRules());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  // The token is spent before the node is looked at: a good token with an
  // unusable node record is used up all the same.
  if (auto used = store_->ConsumeJoinToken(in->Token); !used)
    return http::ErrorJSON(401, used.error().Text());
  // A node the store rejects is answered with 400, a request error, not 401.
  auto st = store_->RegisterNode({}, std::move(in->Node));
  if (!st) return http::ErrorJSON(400, st.error().Text());
  return nodesAnswer(*st);
}

http::Response ClusterHandler::Heartbeat(http::Request& req) {
  auto in = Bind(req, heartbeatRules());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  // Every heartbeat failure is answered with 404, whatever the store's reason.
  if (auto st = store_->Heartbeat(in->ID); !st) return http::ErrorJSON(404, st.error().Text());
  return http::Response::JSON(200, json::Object{{"status", "ok"}}.Encode());
}

http::Response ClusterHandler::IssueCert(http::Request& req) {
  auto in = Bind(req, issueCertRules());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  if (auto used = store_->ConsumeJoinToken(in->Token); !used)
    return http::ErrorJSON(401, used.error().Text());
  // Checked only after the token is spent.
  if (!ca_.HasCA()) return http::ErrorJSON(503, kCANotInitialised);
  auto pem = ca_.SignCSR(in->CSR);
  // A CSR the authority does not sign is answered with 400, with the token already spent.
  if (!pem) return http::ErrorJSON(400, pem.error().Text());
  return http::Response::JSON(200, json::Object{{"cert_pem", *pem}}.Encode());
}

http::Response ClusterHandler::GetCA(http::Request&) {
  auto ca = ca_.LoadCA();
  // Any load failure answers 404 "ca_not_found"; the underlying error is not shown.
  if (!ca) return http::ErrorJSON(404, "ca_not_found");
  // A certificate without organisation entries answers null, as a list that
  // was never filled.
  std::optional<std::vector<std::string>> org;
  // An empty list leaves org unset, so "organisation" encodes as null rather than [].
  if (!ca->Organisation.empty()) org = ca->Organisation;
  return http::Response::JSON(200, json::Object{
                                       {"not_after", ca->NotAfter},
                                       {"not_before", ca->NotBefore},
                                       {"organisation", org},
                                   }.Encode());
}

}  // namespace orvane::handlers
