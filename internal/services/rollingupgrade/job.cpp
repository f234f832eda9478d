/*
 * Upgrades the cluster's nodes one at a time on a runner thread, recording progress in job_. A
 * start orders the nodes, writes a "running" record and starts the runner. Each remote node then
 * gets a POST to its upgrade path and is polled on its health path until it restarts; the local
 * node runs LocalUpgrade. The first failure ends the run with phase "error". Every read or change
 * of job_ takes mu_, and stop_ is the context of all the runner's calls and waits.
 */
#include "internal/services/rollingupgrade/rollingupgrade.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/log/log.hpp"

namespace orvane::rollingupgrade {

namespace {

namespace log = platform::log;

constexpr std::string_view kUpgradePath = "/api/v1/agent/upgrade";
constexpr std::string_view kHealthPath = "/healthz";

}  // namespace

Status waitForPeer(const Context& ctx, const aggregator::HTTPDoer& client, const std::string& healthURL,
                   std::chrono::nanoseconds limit, std::chrono::nanoseconds interval) {
  // The deadline is checked only before each round, so one more wait and poll can run past limit;
  // with the defaults (5m, 8s) and fast calls that is about 38 polls.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool seenDown = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // A true result from WaitFor means ctx has ended, for example when the destructor cancels
    // stop_; the wait then fails with the context's error.
    if (ctx.WaitFor(interval)) return Fail(ctx.Err());
    auto res = client.Do(ctx, {.Method = "GET", .URL = healthURL}, 1);
    if (!res) {
      seenDown = true;  // gone: restarting
      continue;
    }
    // Only a 200 after the peer was seen down counts: a peer that never
    // went away has not restarted yet.
    if (res->Status == 200 && seenDown) return Ok();
  }
  // Also reached when the peer never failed a poll or never answered 200 afterwards; a 5m limit
  // reads "timed out after 5m0s".
  return Fail(Error("timed out after " + FormatDuration(limit)));
}

RollingJob::RollingJob(RollingSettings s)
    : settings_(std::move(s)), stop_(Context::WithCancel(Context::Background())) {}

RollingJob::~RollingJob() {
  // Cancelling first lets a runner blocked in waitForPeer return promptly; otherwise the join
  // could wait up to WaitLimit.
  stop_.Cancel();
  if (runner_.joinable()) runner_.join();
}

Status RollingJob::startRollingUpgrade(cluster::Store& store, std::shared_ptr<aggregator::HTTPDoer> client,
                                       const std::string& localNodeID) {
  // Read before the lock: on a fiber the read parks it, and a parked fiber
  // must not hold a mutex.
  auto st = store.Load();
  // The old thread is joined only after mu_ is released, because its final setNodeState or
  // setJobDone calls take mu_.
  std::thread previous;
  {
    std::lock_guard lk(mu_);
    // Only a running job blocks a new start; a finished or failed record is replaced.
    if (job_ && job_->Phase == kPhaseRunning) return Fail(Error(std::string(kRollingInProgress)));
    if (!st) return Fail(st.error().Wrap("load cluster state"));

    std::vector<cluster::Node> local, remote;
    // Without Nodes, ordered stays empty and the runner at once records "done".
    if (st->Nodes)
      for (const auto& n : *st->Nodes) (n.ID == localNodeID ? local : remote).push_back(n);
    // A client is needed only for remote nodes, so a cluster with just this node may start without
    // one.
    if (!remote.empty() && !client) return Fail(Error(std::string(kRollingNoMTLS)));

    // Replicas first, then the rest; by host name within each group; this
    // node last.
    std::stable_sort(remote.begin(), remote.end(), [](const cluster::Node& a, const cluster::Node& b) {
      bool ra = a.Role == cluster::kRoleReplica, rb = b.Role == cluster::kRoleReplica;
      // Replicas sort first; for example, primary "a", replica "z", replica "b" become b, z, a.
      if (ra != rb) return ra;
      return a.FQDN < b.FQDN;
    });
    std::vector<cluster::Node> ordered = std::move(remote);
    ordered.insert(ordered.end(), local.begin(), local.end());

    RollingJobStatus job;
    job.Phase = std::string(kPhaseRunning);
    job.StartedAt = platform::Time::Now();
    // An empty list rather than none, so a started job reports nodes as [] and not null.
    job.Nodes.emplace();
    for (const auto& n : ordered)
      job.Nodes->push_back({n.ID, n.FQDN, n.ID == localNodeID, std::string(kNodePending), ""});
    job_ = std::move(job);

    // The previous runner has ended its job; it only has to return.
    previous = std::move(runner_);
    // The lambda captures this, which is why the destructor must join before members go away.
    runner_ = std::thread([this, ordered = std::move(ordered), client = std::move(client), localNodeID]() mutable {
      runRollingUpgrade(std::move(ordered), std::move(client), std::move(localNodeID));
    });
  }
  if (previous.joinable()) previous.join();
  return Ok();
}

void RollingJob::runRollingUpgrade(std::vector<cluster::Node> nodes, std::shared_ptr<aggregator::HTTPDoer> client,
                                   std::string localNodeID) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    const cluster::Node& n = nodes[i];
    const bool isLocal = n.ID == localNodeID;
    // i matches the record's entry, since both were built from the same ordered list.
    setNodeState(i, kNodeUpgrading);
    log::Info("rolling upgrade: upgrading node", {log::String("fqdn", n.FQDN), log::Bool("local", isLocal)});

    // Returning here means any node placed after a local one is never reached.
    if (isLocal) {
      // Always last: this process may be restarted by its own upgrade.
      Status st = settings_.LocalUpgrade ? settings_.LocalUpgrade(stop_) : Status(Fail(Error("no local upgrade")));
      if (!st) {
        log::Error("rolling upgrade: local upgrade failed", {log::Err(st.error())});
        setNodeState(i, kNodeError, st.error().Text());
        setJobDone(kPhaseError, st.error().Text());
        return;
      }
      setNodeState(i, kNodeDone);
      setJobDone(kPhaseDone);
      return;
    }

    std::string base = n.AgentURL.empty() ? n.APIURL : n.AgentURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto res = client->Do(stop_, {.Method = "POST", .URL = base + std::string(kUpgradePath)}, 1);
    if (!res) {
      setNodeState(i, kNodeError, res.error().Text());
      setJobDone(kPhaseError, fmt::format("node {}: call failed: {}", n.FQDN, res.error().Text()));
      return;
    }
    // Any status of 400 or above fails the node; lower codes go on to the restart wait.
    if (res->Status >= 400) {
      std::string text = fmt::format("peer {} returned HTTP {}", n.FQDN, res->Status);
      setNodeState(i, kNodeError, text);
      setJobDone(kPhaseError, text);
      return;
    }

    setNodeState(i, kNodeWaiting);
    auto back = waitForPeer(stop_, *client, base + std::string(kHealthPath), settings_.WaitLimit,
                            settings_.PollInterval);
    // Covers the timeout and a cancelled stop_.
    if (!back) {
      std::string text = fmt::format("peer {} did not recover: {}", n.FQDN, back.error().Text());
      setNodeState(i, kNodeError, text);
      setJobDone(kPhaseError, text);
      return;
    }
    setNodeState(i, kNodeDone);
    log::Info("rolling upgrade: node recovered", {log::String("fqdn", n.FQDN)});
  }
  setJobDone(kPhaseDone);
}

void RollingJob::setNodeState(size_t i, std::string_view state, std::string err) {
  std::lock_guard lk(mu_);
  // A missing record or an out-of-range index leaves the record unchanged.
  if (!job_ || !job_->Nodes || i >= job_->Nodes->size()) return;
  (*job_->Nodes)[i].State = std::string(state);
  (*job_->Nodes)[i].Error = std::move(err);
}

void RollingJob::setJobDone(std::string_view phase, std::string err) {
  std::lock_guard lk(mu_);
  if (!job_) return;
  job_->Phase = std::string(phase);
  // DoneAt is set for both "done" and "error".
  job_->DoneAt = platform::Time::Now();
  job_->Error = std::move(err);
}

RollingJobStatus RollingJob::getRollingStatus() const {
  std::lock_guard lk(mu_);
  // With no job yet, Nodes stays empty, which EncodeRollingStatus writes as null.
  if (!job_) return RollingJobStatus{.Phase = std::string(kPhaseIdle), .Nodes = {}, .StartedAt = {}, .DoneAt = {}, .Error = {}};
  return *job_;
}

}  // namespace orvane::rollingupgrade
