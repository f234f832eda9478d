/*
 * Builds the GET /cluster/database answer from queries on this node's server. ReadStatus asks
 * whether the server is in recovery and reads the published primary URL. A replica then reads its
 * own receive and replay state, a primary reads every physical slot. Any failure resets the role
 * to unknown and drops what was read. The registry's nodes are then given roles: this node by the
 * server's answer, the node at the published URL as primary, and, on a primary, any node whose
 * slot exists as replica.
 */
#include "internal/services/replication/status.hpp"

#include <map>

#include "internal/services/cluster/slots.hpp"

namespace orvane::replication {

namespace {

constexpr std::string_view kInRecoverySQL = "SELECT pg_is_in_recovery()";
constexpr std::string_view kPublishedURLSQL = "SELECT api_url FROM cluster_primary";
// Every physical slot with the standby attached to it, if any. Bytes behind
// count from the standby's replay position, or, with none attached, from
// the oldest WAL the slot still holds.
constexpr std::string_view kSlotsSQL =
    "SELECT s.slot_name, coalesce(r.state, ''), "
    "(extract(epoch FROM r.replay_lag) * 1000)::bigint, "
    "pg_wal_lsn_diff(pg_current_wal_lsn(), coalesce(r.replay_lsn, s.restart_lsn))::bigint "
    "FROM pg_replication_slots s LEFT JOIN pg_stat_replication r ON r.pid = s.active_pid "
    "WHERE s.slot_type = 'physical'";
constexpr std::string_view kReplicaSQL =
    "SELECT coalesce(pg_last_wal_receive_lsn()::text, ''), coalesce(pg_last_wal_replay_lsn()::text, ''), "
    "pg_wal_lsn_diff(pg_last_wal_receive_lsn(), pg_last_wal_replay_lsn())::bigint, "
    "(extract(epoch FROM now() - pg_last_xact_replay_timestamp()) * 1000)::bigint, "
    "(SELECT status = 'streaming' FROM pg_stat_wal_receiver)";

const ErrorKind kNoDatabase{"no database connection"};

std::string_view withoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

bool sameURL(std::string_view a, std::string_view b) {
  return !a.empty() && withoutTrailingSlashes(a) == withoutTrailingSlashes(b);
}

Result<std::map<std::string, SlotStatus, std::less<>>> readSlots(const Context& ctx, database::Pool& pool) {
  auto rows = pool.Query(ctx, kSlotsSQL);
  if (!rows) return Fail(rows.error().Wrap("read replication slots"));
  std::map<std::string, SlotStatus, std::less<>> out;
  for (const auto& r : *rows) {
    // Every slot read exists; a node without a row gets a placeholder with Exists false in
    // nodeStatuses.
    SlotStatus s{.Name = std::string(r.Text(0)), .Exists = true, .State = std::string(r.Text(1))};
    // Only the exact state "streaming" counts; "catchup", or "" when no standby is attached, does
    // not.
    s.Streaming = s.State == "streaming";
    s.ReplayLagMS = r.OptInt64(2);
    s.LagBytes = r.OptInt64(3);
    out.emplace(s.Name, std::move(s));
  }
  return out;
}

Result<ReplicaStatus> readReplica(const Context& ctx, database::Pool& pool) {
  auto r = pool.QueryRow(ctx, kReplicaSQL);
  if (!r) return Fail(r.error().Wrap("read replay state"));
  // The subquery yields NULL when pg_stat_wal_receiver has no row, so Streaming is then absent
  // rather than false.
  return ReplicaStatus{
      .Streaming = r->OptBool(4),
      .ReceiveLSN = std::string(r->Text(0)),
      .ReplayLSN = std::string(r->Text(1)),
      .LagBytes = r->OptInt64(2),
      .ReplayDelayMS = r->OptInt64(3),
  };
}

// The registry's nodes with the roles the database tells of.
std::vector<NodeStatus> nodeStatuses(const DatabaseStatus& st, const std::vector<cluster::Node>& nodes,
                                     const std::map<std::string, SlotStatus, std::less<>>* slots) {
  std::vector<NodeStatus> out;
  for (const auto& n : nodes) {
    // This node takes the server's own role when it is known; otherwise a node whose URL is the
    // published one becomes primary.
    NodeStatus ns{.NodeID = n.ID, .Role = std::string(kRoleUnknown), .ThisNode = n.ID == st.NodeID};
    if (ns.ThisNode && st.Role != kRoleUnknown) {
      ns.Role = st.Role;
    } else if (sameURL(st.PrimaryURL, n.APIURL)) {
      ns.Role = kRolePrimary;
    }
    // slots is set only when this server is a primary. For example, a node with id n-a whose slot
    // is present becomes "replica".
    if (slots && !ns.ThisNode && ns.Role != kRolePrimary) {
      const std::string name = cluster::SlotName(n.ID);
      auto it = slots->find(name);
      ns.Slot = it != slots->end() ? it->second : SlotStatus{.Name = name};
      if (ns.Slot->Exists) ns.Role = kRoleReplica;
    }
    out.push_back(std::move(ns));
  }
  return out;
}

}  // namespace

std::string SelfNodeID(const std::vector<cluster::Node>& nodes, const Self& self) {
  // LocalNodeID is returned even when no registered node has that id.
  if (!self.LocalNodeID.empty()) return self.LocalNodeID;
  for (const auto& n : nodes) {
    if (sameURL(self.APIURL, n.APIURL)) return n.ID;
  }
  return "";
}

DatabaseStatus ReadStatus(const Context& ctx, database::Pool* pool, const std::vector<cluster::Node>& nodes, const Self& self) {
  // Role stays unknown until fill has run every query; it is set only on fill's last step.
  DatabaseStatus st{.Role = std::string(kRoleUnknown), .APIURL = self.APIURL, .NodeID = SelfNodeID(nodes, self)};
  std::optional<std::map<std::string, SlotStatus, std::less<>>> slots;
  auto fill = [&]() -> orvane::Status {
    if (!pool) return Fail(Error(kNoDatabase));
    auto rec = pool->QueryRow(ctx, kInRecoverySQL);
    if (!rec) return Fail(rec.error().Wrap("read recovery state"));
    const bool replica = rec->Bool(0);
    auto url = pool->QueryRow(ctx, kPublishedURLSQL);
    if (url) {
      st.PrimaryURL = std::string(url->Text(0));
    } else if (!url.error().Is(database::kNoRows)) {
      return Fail(url.error().Wrap("read cluster_primary"));
    }
    if (replica) {
      auto r = readReplica(ctx, *pool);
      if (!r) return Fail(r.error());
      st.Replica = std::move(*r);
    } else {
      auto s = readSlots(ctx, *pool);
      if (!s) return Fail(s.error());
      slots = std::move(*s);
    }
    st.Role = replica ? kRoleReplica : kRolePrimary;
    return Ok();
  };
  // Replica and slots are dropped on failure, but a PrimaryURL read before the failing query stays
  // and can still mark a node primary.
  if (auto ok = fill(); !ok) {
    st.Role = kRoleUnknown;
    st.Error = ok.error().Text();
    st.Replica.reset();
    slots.reset();
  }
  // Nodes stays null for an empty registry; when slots is null (a replica or a failure) no node
  // gets a Slot.
  if (!nodes.empty()) st.Nodes = nodeStatuses(st, nodes, slots ? &*slots : nullptr);
  return st;
}

}  // namespace orvane::replication
