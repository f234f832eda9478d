// The rolling upgrade's own pieces: the duration text of its errors, the
// wait for a peer's restart, and the job driven through a scripted client
// (the job over real mTLS agents is exercised by the /system route tests).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/services/rollingupgrade/rollingupgrade.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::rollingupgrade {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace http = platform::http;

// Units run from hours down and keep zero lower units below the largest one (1h gives "1h0m0s",
// 90s gives "1m30s"); under a second a smaller unit is used, and fractions drop trailing zeros
// (1500ms gives "1.5s") but keep up to nine digits, as 61000000001ns giving "1m1.000000001s"
// shows.
TEST(FormatDuration, Forms) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {5min, "5m0s"},        {300s, "5m0s"},    {1s, "1s"},         {1500ms, "1.5s"},   {8s, "8s"},
      {90s, "1m30s"},        {1h, "1h0m0s"},    {3725s, "1h2m5s"},  {250ms, "250ms"},   {0ns, "0s"},
      {1500us, "1.5ms"},     {2us, "2\xc2\xb5s"}, {999ns, "999ns"}, {-2s, "-2s"},
      {std::chrono::nanoseconds(61'000'000'001), "1m1.000000001s"},
  };
  // The raw nanosecond count names the failing case.
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

// Answers each call from a script per URL: an HTTP status, or 0 for a failed
// call; the last entry repeats. Records "METHOD URL" of every call.
class ScriptedClient : public aggregator::HTTPDoer {
 public:
  // Replaces any earlier script for the URL; Do then consumes it from the front.
  void Script(const std::string& url, std::vector<int> replies) {
    std::lock_guard lk(mu_);
    scripts_[url] = std::move(replies);
  }
  // The front reply is removed only while more remain, so the last one answers every later call;
  // an unscripted URL, an empty script or a 0 entry fails as a refused connection.
  Result<http::ClientResponse> Do(const Context&, const http::ClientRequest& req, size_t maxBody) const override {
    std::lock_guard lk(mu_);
    calls_.push_back(req.Method + " " + req.URL);
    EXPECT_EQ(maxBody, 1u);  // no answer body is of interest
    auto it = scripts_.find(req.URL);
    if (it == scripts_.end() || it->second.empty()) return Fail(Error("connection refused"));
    int status = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    if (status == 0) return Fail(Error("connection refused"));
    return http::ClientResponse{.Status = status, .Header = {}, .Body = {}, .Truncated = false};
  }
  Strings Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  // Mutable because Do is const; the mutex guards scripts and calls while the job's runner polls
  // and the test reads Calls.
  mutable std::mutex mu_;
  mutable std::map<std::string, std::vector<int>> scripts_;
  mutable Strings calls_;
};

// Recovery needs a failed call and then a 200: a 200 before any failure does not count, nor does
// another status after it, so "up, down, other status, up" ends on its fourth call; past the 50ms
// limit the error reads "timed out after 50ms".
TEST(WaitForPeer, RecoveredOnlyAfterBeingSeenDown) {
  const std::string url = "https://peer:8443/healthz";
  struct Case {
    std::string name;
    std::vector<int> replies;
    std::string err;  // empty: recovered
    size_t calls;     // 0: not checked (polled until the limit)
  };
  const Case cases[] = {
      {"down then up", {0, 200}, "", 2},
      {"up, down, other status, up", {200, 0, 503, 200}, "", 4},
      {"never went away", {200}, "timed out after 50ms", 0},
      {"never came back", {0, 503}, "timed out after 50ms", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient client;
    client.Script(url, c.replies);
    auto st = waitForPeer(Context::Background(), client, url, 50ms, 1ms);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
    }
    // Timeout cases poll an unknown number of times, so only the method and URL of their calls are
    // checked.
    if (c.calls) EXPECT_EQ(client.Calls().size(), c.calls);
    for (const auto& call : client.Calls()) EXPECT_EQ(call, "GET " + url);
  }
}

// The context is cancelled before the call, so the wait ends before any request and reports the
// context's own error despite an hour's limit.
TEST(WaitForPeer, EndsWithItsContext) {
  ScriptedClient client;
  client.Script("u", {200});
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto st = waitForPeer(ctx, client, "u", 1h, 1ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), ctx.Err().Text());
  EXPECT_TRUE(client.Calls().empty());
}

// Polls every 5ms for up to 30s and checks once more after the deadline, so a condition reached
// during the last sleep still counts.
bool waitUntil(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Each test gets its own store in a temporary folder; the client is shared with the job, and mu
// guards localUpgrades against LocalUpgrade running on the job's thread.
struct JobEnv {
  testing::TempDir dir{"orvane-rolling"};
  cluster::Store store{dir / "var"};
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::mutex mu;
  int localUpgrades = 0;

  RollingSettings settings(std::chrono::nanoseconds waitLimit = 10s) {
    return {.PollInterval = 1ms, .WaitLimit = waitLimit, .LocalUpgrade = [this](const Context&) -> Status {
              std::lock_guard lk(mu);
              ++localUpgrades;
              return Ok();
            }};
  }
  // ASSERT_TRUE here returns only from this helper, so a failed registration is reported but the
  // caller carries on.
  void addNode(std::string id, std::string fqdn, std::string role, std::string agentURL) {
    cluster::Node n;
    n.ID = std::move(id);
    n.FQDN = std::move(fqdn);
    n.Role = std::move(role);
    n.AgentURL = std::move(agentURL);
    n.APIURL = "http://unused";
    ASSERT_TRUE(store.RegisterNode({}, n));
  }
};

// Empty when the status carries no node list.
Strings states(const RollingJobStatus& s) {
  Strings out;
  if (s.Nodes)
    for (const auto& n : *s.Nodes) out.push_back(n.State);
  return out;
}

// The expected order puts the replicas by FQDN, then the primary, then the local node "self"; a
// trailing slash on an agent URL is not doubled. Each remote node gets a POST, then health polls
// until it is seen down (0) and back (200); the local node runs LocalUpgrade once, without HTTP.
TEST(RollingJob, UpgradesInOrderThenThisNode) {
  JobEnv env;
  env.addNode("n-1", "aaa.example.com", "primary", "https://a:8443");
  env.addNode("n-2", "zzz.example.com", "replica", "https://z:8443/");
  env.addNode("n-3", "mmm.example.com", "replica", "https://m:8443");
  env.addNode("self", "self.example.com", "replica", "https://self:8443");
  for (const char* base : {"https://a:8443", "https://z:8443", "https://m:8443"}) {
    env.client->Script(std::string(base) + "/api/v1/agent/upgrade", {202});
    env.client->Script(std::string(base) + "/healthz", {0, 200});
  }
  RollingJob job(env.settings());
  EXPECT_EQ(job.getRollingStatus().Phase, kPhaseIdle);
  ASSERT_TRUE(job.startRollingUpgrade(env.store, env.client, "self"));
  // Starting returns at once and the job runs in the background, so the test waits for the phase
  // to leave running.
  ASSERT_TRUE(waitUntil([&] { return job.getRollingStatus().Phase != kPhaseRunning; }));

  auto s = job.getRollingStatus();
  EXPECT_EQ(s.Phase, kPhaseDone);
  EXPECT_EQ(states(s), (Strings{"done", "done", "done", "done"}));
  Strings order;
  for (const auto& n : *s.Nodes) order.push_back(n.FQDN + (n.IsLocal ? " (local)" : ""));
  EXPECT_EQ(order, (Strings{"mmm.example.com", "zzz.example.com", "aaa.example.com", "self.example.com (local)"}));
  EXPECT_EQ(env.client->Calls(),
            (Strings{"POST https://m:8443/api/v1/agent/upgrade", "GET https://m:8443/healthz", "GET https://m:8443/healthz",
                     "POST https://z:8443/api/v1/agent/upgrade", "GET https://z:8443/healthz", "GET https://z:8443/healthz",
                     "POST https://a:8443/api/v1/agent/upgrade", "GET https://a:8443/healthz", "GET https://a:8443/healthz"}));
  EXPECT_EQ(env.localUpgrades, 1);
}

// The job's thread must not outlive the process's shutdown: destroying the
// job ends a wait that would otherwise last an hour.
TEST(RollingJob, DestructionEndsARunningWait) {
  JobEnv env;
  env.addNode("n-1", "a.example.com", "replica", "https://a:8443");
  env.client->Script("https://a:8443/api/v1/agent/upgrade", {202});
  env.client->Script("https://a:8443/healthz", {200});  // never goes away
  // With the 1h limit only destruction can end this wait; "local" matches no registered node, so
  // n-1 is handled as a remote one.
  auto job = std::make_unique<RollingJob>(env.settings(1h));
  ASSERT_TRUE(job->startRollingUpgrade(env.store, env.client, "local"));
  // Waiting for this state puts the runner inside the wait before the job is destroyed.
  ASSERT_TRUE(waitUntil([&] { return states(job->getRollingStatus()) == Strings{"waiting_for_restart"}; }));
  job.reset();  // returns only once the runner has ended
  // At least the upgrade POST went out before destruction.
  EXPECT_GE(env.client->Calls().size(), 1u);
}

}  // namespace
}  // namespace orvane::rollingupgrade
