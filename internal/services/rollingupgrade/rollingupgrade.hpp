#pragma once
// The rolling cluster upgrade: from this node, upgrade every registered node
// one after the other through its mTLS agent listener, waiting for each to
// restart before moving on. The job runs on its own thread; its record is
// kept in memory behind one lock and read as a copy.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/timefmt/time.hpp"
#include "internal/services/aggregator/aggregator.hpp"
#include "internal/services/cluster/cluster.hpp"

namespace orvane::rollingupgrade {

// Job phases; "idle" is only reported (no job since start-up).
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseDone = "done";
inline constexpr std::string_view kPhaseError = "error";

// Node states.
inline constexpr std::string_view kNodePending = "pending";
inline constexpr std::string_view kNodeUpgrading = "upgrading";
inline constexpr std::string_view kNodeWaiting = "waiting_for_restart";
inline constexpr std::string_view kNodeDone = "done";
inline constexpr std::string_view kNodeError = "error";

inline constexpr std::string_view kRollingInProgress = "rolling upgrade already in progress";
inline constexpr std::string_view kRollingNoMTLS =
    "cluster mTLS not configured \xe2\x80\x94 cannot reach remote peers; set up cluster certificates first";

using RollingJobPhase = std::string;
using NodeUpgradeState = std::string;

struct RollingNodeStatus {
  std::string NodeID;
  std::string FQDN;
  bool IsLocal = false;
  NodeUpgradeState State;
  std::string Error;
};

struct RollingJobStatus {
  RollingJobPhase Phase;
  std::optional<std::vector<RollingNodeStatus>> Nodes;  // null when idle
  std::optional<platform::Time> StartedAt;
  std::optional<platform::Time> DoneAt;
  std::string Error;
};

// {"phase","nodes","started_at"?,"done_at"?,"error"?} with nodes as
// {"node_id","fqdn","is_local","state","error"?}; times in the local zone.
std::string EncodeRollingStatus(const RollingJobStatus& s);

// A duration as text: hours, minutes and seconds with every unit below the
// largest written ("5m0s", "1h0m0s", "1.5s"); below a second in ms, µs or ns
// ("300ms").
std::string FormatDuration(std::chrono::nanoseconds d);

struct RollingSettings {
  std::chrono::nanoseconds PollInterval = std::chrono::seconds(8);
  std::chrono::nanoseconds WaitLimit = std::chrono::minutes(5);
  // Starts this node's own upgrade (apt's TriggerUpgrade in production).
  std::function<Status(const Context&)> LocalUpgrade;
};

// Waits until the peer has gone away and come back: polls healthURL every
// interval until limit has passed; succeeds on a 200 after at least one
// failed call. "timed out after <limit>" otherwise.
Status waitForPeer(const Context& ctx, const aggregator::HTTPDoer& client, const std::string& healthURL,
                   std::chrono::nanoseconds limit, std::chrono::nanoseconds interval);

// The job record of this process and its runner.
class RollingJob {
 public:
  explicit RollingJob(RollingSettings s);
  ~RollingJob();  // stops a running runner (its waits end) and joins it
  RollingJob(const RollingJob&) = delete;
  RollingJob& operator=(const RollingJob&) = delete;

  // Orders the nodes (remote replicas, other remote nodes, each by fqdn;
  // then local ones), records a "running" job and starts the runner.
  // Errors: kRollingInProgress, "load cluster state: <cause>", kRollingNoMTLS.
  Status startRollingUpgrade(cluster::Store& store, std::shared_ptr<aggregator::HTTPDoer> client,
                             const std::string& localNodeID);
  // A copy of the record; phase "idle" and no nodes before the first job.
  RollingJobStatus getRollingStatus() const;

 private:
  void runRollingUpgrade(std::vector<cluster::Node> nodes, std::shared_ptr<aggregator::HTTPDoer> client,
                         std::string localNodeID);
  void setNodeState(size_t i, std::string_view state, std::string err = {});
  void setJobDone(std::string_view phase, std::string err = {});

  RollingSettings settings_;
  Context stop_;  // the runner's background context; ended by the destructor
  mutable std::mutex mu_;
  std::optional<RollingJobStatus> job_;
  std::thread runner_;
};

}  // namespace orvane::rollingupgrade
