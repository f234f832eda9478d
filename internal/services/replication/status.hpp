#pragma once
// What this node's PostgreSQL says about the cluster's streaming
// replication: whether it is the primary or a replica, the API URL the
// primary published, and per registered node how far its copy is behind.
// Read on every call, so a promotion shows at the next one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/json/record.hpp"
#include "internal/services/cluster/cluster.hpp"

namespace orvane::replication {

// Values of DatabaseStatus::Role and NodeStatus::Role.
inline constexpr std::string_view kRolePrimary = "primary";
inline constexpr std::string_view kRoleReplica = "replica";
inline constexpr std::string_view kRoleUnknown = "unknown";

// A node's physical slot on the primary (cluster::SlotName of its id), with
// the standby streaming through it when there is one. Lag figures are
// absent when the server does not know them (no standby attached, or a
// role without pg_read_all_stats).
struct SlotStatus {
  std::string Name;
  bool Exists = false;
  bool Streaming = false;                // a WAL sender in state "streaming"
  std::string State;                     // pg_stat_replication.state
  std::optional<int64_t> ReplayLagMS;    // pg_stat_replication.replay_lag
  std::optional<int64_t> LagBytes;       // pg_current_wal_lsn() minus its replay (else restart) LSN
};
inline const auto kSlotStatusFields = platform::json::Table<SlotStatus>{"SlotStatus", {
    {"name", &SlotStatus::Name},
    {"exists", &SlotStatus::Exists},
    {"streaming", &SlotStatus::Streaming},
    {"state", &SlotStatus::State, "", platform::json::OmitEmpty},
    {"replay_lag_ms", &SlotStatus::ReplayLagMS, "", platform::json::OmitEmpty},
    {"lag_bytes", &SlotStatus::LagBytes, "", platform::json::OmitEmpty},
}};
inline const auto& TableOf(const SlotStatus*) { return kSlotStatusFields; }

// On a replica: its own WAL receiver and replay.
struct ReplicaStatus {
  std::optional<bool> Streaming;         // absent when pg_stat_wal_receiver is not readable
  std::string ReceiveLSN;                // pg_last_wal_receive_lsn()
  std::string ReplayLSN;                 // pg_last_wal_replay_lsn()
  std::optional<int64_t> LagBytes;       // received but not yet replayed
  std::optional<int64_t> ReplayDelayMS;  // now() - pg_last_xact_replay_timestamp()
};
inline const auto kReplicaStatusFields = platform::json::Table<ReplicaStatus>{"ReplicaStatus", {
    {"streaming", &ReplicaStatus::Streaming, "", platform::json::OmitEmpty},
    {"receive_lsn", &ReplicaStatus::ReceiveLSN},
    {"replay_lsn", &ReplicaStatus::ReplayLSN},
    {"lag_bytes", &ReplicaStatus::LagBytes, "", platform::json::OmitEmpty},
    {"replay_delay_ms", &ReplicaStatus::ReplayDelayMS, "", platform::json::OmitEmpty},
}};
inline const auto& TableOf(const ReplicaStatus*) { return kReplicaStatusFields; }

// One registered node as this node's database sees it. Role is "primary"
// for the node at the published URL, "replica" for this node on a replica
// and for a node with a slot on the primary, else "unknown".
struct NodeStatus {
  std::string NodeID;
  std::string Role;
  bool ThisNode = false;
  std::optional<SlotStatus> Slot;  // on the primary, for every node but itself
};
inline const auto kNodeStatusFields = platform::json::Table<NodeStatus>{"NodeStatus", {
    {"node_id", &NodeStatus::NodeID},
    {"role", &NodeStatus::Role},
    {"this_node", &NodeStatus::ThisNode},
    {"slot", &NodeStatus::Slot, "", platform::json::OmitEmpty},
}};
inline const auto& TableOf(const NodeStatus*) { return kNodeStatusFields; }

// The answer of GET /cluster/database.
struct DatabaseStatus {
  std::string Role;        // kRolePrimary, kRoleReplica, kRoleUnknown
  std::string Error;       // why the role is unknown
  std::string APIURL;      // this node's own URL (ORVANE_API_URL)
  std::string PrimaryURL;  // published in cluster_primary; "" when none is
  std::string NodeID;      // this node's registry entry, when one is known
  std::optional<ReplicaStatus> Replica;
  std::optional<std::vector<NodeStatus>> Nodes;  // null when the registry is empty
};
inline const auto kStatusFields = platform::json::Table<DatabaseStatus>{"DatabaseStatus", {
    {"role", &DatabaseStatus::Role},
    {"error", &DatabaseStatus::Error, "", platform::json::OmitEmpty},
    {"api_url", &DatabaseStatus::APIURL},
    {"primary_url", &DatabaseStatus::PrimaryURL},
    {"node_id", &DatabaseStatus::NodeID, "", platform::json::OmitEmpty},
    {"replica", &DatabaseStatus::Replica, "", platform::json::OmitEmpty},
    {"nodes", &DatabaseStatus::Nodes},
}};
inline const auto& TableOf(const DatabaseStatus*) { return kStatusFields; }

// Where this node stands in the registry: its own API URL, and the
// registry's local node id when it names one.
struct Self {
  std::string APIURL;
  std::string LocalNodeID;
};

// The id of this node's registry entry: LocalNodeID when set, else the node
// registered at self's API URL (trailing slashes ignored); "" when none.
std::string SelfNodeID(const std::vector<cluster::Node>& nodes, const Self& self);

// The whole picture from the database behind pool (null: role "unknown"
// with the reason). A failing query leaves the role "unknown" with its
// error; nothing here fails the caller.
DatabaseStatus ReadStatus(const Context& ctx, database::Pool* pool, const std::vector<cluster::Node>& nodes, const Self& self);

}  // namespace orvane::replication
