#pragma once
// POST /cluster/replication: a joining node asks the primary for what it
// needs to become a streaming replica of its PostgreSQL. Open like the
// other join routes: a join token of its own is the credential.
#include <memory>
#include <string>

#include "internal/database/database.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/cluster/cluster.hpp"
#include "internal/services/replication/replication.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// Body of POST /cluster/replication.
struct replicationRequest {
  std::string Token;
  std::string NodeID;
};
inline const auto kReplicationRequestFields = platform::json::Table<replicationRequest>{"replicationRequest", {
    {"token", &replicationRequest::Token},
    {"node_id", &replicationRequest::NodeID},
}};
inline const auto& TableOf(const replicationRequest*) { return kReplicationRequestFields; }

// The 409 text on a node whose database is itself a replica.
inline constexpr std::string_view kNotThePrimary =
    "this node's database is a replica; join through the primary's API to replicate";

class ReplicationHandler {
 public:
  // store: the process's one registry; pool: null without a database;
  // address: where replicas reach this node's PostgreSQL.
  ReplicationHandler(std::shared_ptr<cluster::Store> store, std::shared_ptr<database::Pool> pool,
                     replication::Address address)
      : store_(std::move(store)), pool_(std::move(pool)), address_(std::move(address)) {}

  // POST /cluster/replication on g (the "/api/v1" group).
  void Register(http::Group& g);

  // 200 with the replication::Grant; 400 decode error or bad node id; 503
  // without a database; 409 on a replica; 401 token error; 400 "unknown node
  // id" for a node not registered here (the token is spent by then); 500
  // when the role or slot cannot be made.
  http::Response Grant(http::Request& req);

 private:
  std::shared_ptr<cluster::Store> store_;
  std::shared_ptr<database::Pool> pool_;
  replication::Address address_;
};

}  // namespace orvane::handlers
