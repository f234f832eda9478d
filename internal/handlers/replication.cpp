#include "internal/handlers/replication.hpp"

#include <algorithm>

#include "internal/handlers/binding.hpp"
#include "internal/handlers/health.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/proxy/primary.hpp"

namespace orvane::handlers {

namespace {

namespace json = platform::json;
namespace log = platform::log;

const RuleTable<replicationRequest>& replicationRules() {
  static const RuleTable<replicationRequest> table{"replicationRequest", {
      {"Token", &replicationRequest::Token, {Required()}},
      {"NodeID", &replicationRequest::NodeID, {Required()}},
  }};
  return table;
}

}  // namespace

void ReplicationHandler::Register(http::Group& g) {
  g.POST("/cluster/replication", [this](http::Request& r) { return Grant(r); });
}

// A replica of the database can read everything in it, so this takes a join
// token of its own, spent here like on register and issue-cert: the
// registry keeps its one-use rule, and the registration answer (which the
// joining node stores and prints) carries no second secret. The node must
// have registered here before, so a grant always belongs to a listed node.
// Checks that need no token come first, so a token is not spent on a call
// that could never succeed on this node.
http::Response ReplicationHandler::Grant(http::Request& req) {
  auto in = Bind(req, replicationRules());
  if (!in) return http::ErrorJSON(400, in.error().Text());
  if (auto ok = replication::CheckNodeID(in->NodeID); !ok) return http::ErrorJSON(400, ok.error().Text());
  if (!pool_) return dbUnavailable(req);
  auto replica = proxy::InRecovery(req.Ctx(), *pool_);
  if (!replica) return http::ErrorJSON(503, replica.error().Text());
  if (*replica) return http::ErrorJSON(409, kNotThePrimary);

  if (auto used = store_->ConsumeJoinToken(in->Token); !used) return http::ErrorJSON(401, used.error().Text());
  auto st = store_->Load();
  if (!st) return http::ErrorJSON(500, st.error().Text());
  const auto& nodes = st->Nodes ? *st->Nodes : std::vector<cluster::Node>{};
  if (std::none_of(nodes.begin(), nodes.end(), [&](const cluster::Node& n) { return n.ID == in->NodeID; })) {
    return http::ErrorJSON(400, cluster::kUnknownNodeID.text);
  }

  auto grant = replication::Provision(req.Ctx(), *pool_, in->NodeID);
  if (!grant) {
    log::Error("replication grant failed", {log::String("node_id", in->NodeID), log::Err(grant.error())});
    return http::ErrorJSON(500, grant.error().Text());
  }
  grant->Host = address_.Host;
  grant->Port = address_.Port;
  log::Info("replication granted", {log::String("node_id", in->NodeID), log::String("user", grant->User),
                                    log::String("slot", grant->Slot)});
  return http::Response::JSON(200, json::Encode(*grant));
}

}  // namespace orvane::handlers
