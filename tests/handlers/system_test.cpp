// The /system routes: package list and upgrade start with recording
// stand-ins for apt-get, apt, systemctl, systemd-run and setsid, the
// unattended-upgrade switch on a temporary file, and the rolling upgrade
// over small mTLS agents on loopback that go away and come back like a
// restarting orvane-api.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/handlers/system.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/tls.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/clustertls/clustertls.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using Strings = std::vector<std::string>;
using testing::ReadFile;
using testing::StandIns;
using testing::TempDir;

// Polls cond every 20 ms until the limit passes, then checks it one last time. A condition that
// turned true during the final sleep still counts, so false means even that last check failed. The
// rolling-upgrade job runs on its own and can only be seen through its status route, which is why
// the tests wait with this.
bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Members are initialized in declaration order, so dir must stay first: store and files are built
// from its paths. Each SystemEnv gets its own temporary directory, its own cluster store under
// var, and its own script and auto-update paths, so tests share nothing on disk.
struct SystemEnv {
  TempDir dir{"orvane-system"};
  std::shared_ptr<cluster::Store> store = std::make_shared<cluster::Store>(dir / "var");
  apt::Files files{.Script = dir / "orvane-upgrade.sh", .AutoUpdate = dir / "52orvane-auto-updates"};
  std::unique_ptr<SystemHandler> handler;
  http::Engine engine;

  // A null mtls leaves the handler without a peer client. withStore false hands it a null store.
  // waitLimit bounds how long the job waits on a restarting peer. The 50 ms poll interval keeps
  // the rolling-upgrade tests short. Routes are registered under /api/v1 on this env's own engine.
  explicit SystemEnv(std::shared_ptr<aggregator::HTTPDoer> mtls = nullptr, std::string localID = "local",
                     bool withStore = true, std::chrono::nanoseconds waitLimit = 20s) {
    handler = std::make_unique<SystemHandler>(withStore ? store : nullptr, std::move(mtls), std::move(localID),
                                              SystemSettings{.Files = files, .PollInterval = 50ms, .WaitLimit = waitLimit});
    auto api = engine.Sub("/api/v1");
    handler->Register(api);
  }
  // Runs the request through the engine in process, with no socket. The response still carries any
  // AfterSend callback, which this helper never calls.
  http::Response serve(std::string method, std::string target, std::string body = {}) {
    http::Request req(std::move(method), std::move(target));
    req.SetBody(std::move(body));
    return engine.Serve(req);
  }
  // Nodes go straight into the store the handler reads, so a rolling upgrade started afterwards
  // sees them. The ASSERT returns only from this helper: a failed registration is recorded, but
  // the calling test goes on.
  void addNode(std::string id, std::string fqdn, std::string role, std::string agentURL, std::string apiURL = "http://unused") {
    cluster::Node n;
    n.ID = std::move(id);
    n.FQDN = std::move(fqdn);
    n.Role = std::move(role);
    n.AgentURL = std::move(agentURL);
    n.APIURL = std::move(apiURL);
    ASSERT_TRUE(store->RegisterNode({}, n));
  }
  // A failed parse is recorded and an empty json::Value is returned. phase() and states()
  // therefore still have something to look into while a test keeps polling.
  json::Value status() {
    auto res = serve("GET", "/api/v1/system/rolling-upgrade/status");
    EXPECT_EQ(res.Status, 200);
    auto v = json::Parse(res.Body);
    EXPECT_TRUE(v) << res.Body;
    return v ? *v : json::Value();
  }
  // Yields "" when the status has no phase key, which a waitUntil condition treats as not reached
  // yet.
  std::string phase() {
    auto v = status();
    return v.Find("phase") ? v.Find("phase")->AsString() : "";
  }
  // Returns the node states in the order the status lists them. The tests below rely on that order
  // being the upgrade order, not the registry order.
  Strings states() {
    Strings out;
    auto v = status();
    if (v.Find("nodes"))
      for (const auto& n : v.Find("nodes")->Items()) out.push_back(n.Find("state")->AsString());
    return out;
  }
};

// Each "upgradable from" line of the apt output becomes one package. The version after the suite
// name is "available" and the one in brackets is "installed". In this output only the kernel
// package has reboot_required set, and the top-level flag is true because one package has it.
TEST(PackageVersions, Answers) {
  StandIns bin;
  // apt-get gets a recording program with default behaviour, so anything the handler runs under
  // that name is found on PATH.
  bin.Add("apt-get");
  bin.Add("apt", {.Stdout = "Listing... Done\n"
                            "orvane-api/bookworm 0.2.0 amd64 [upgradable from: 0.1.0]\n"
                            "linux-image-amd64/bookworm-security 6.1.99-1 amd64 [upgradable from: 6.1.94-1]\n"});
  SystemEnv env;
  auto res = env.serve("GET", "/api/v1/system/package-versions");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body,
            R"({"packages":[{"name":"orvane-api","installed":"0.1.0","available":"0.2.0","reboot_required":false},)"
            R"({"name":"linux-image-amd64","installed":"6.1.94-1","available":"6.1.99-1","reboot_required":true}],)"
            R"("reboot_required":true,"total":2})");

  // Adding apt again changes what later calls print, so one env serves all four answers.
  bin.Add("apt", {.Stdout = "Listing... Done\norvane/bookworm 2 all [upgradable from: 1]\n"});
  EXPECT_EQ(env.serve("GET", "/api/v1/system/package-versions").Body,
            R"({"packages":[{"name":"orvane","installed":"1","available":"2","reboot_required":false}],"reboot_required":false,"total":1})");

  // With only the header line there are no packages: the list is encoded as null rather than [],
  // and total is 0.
  bin.Add("apt", {.Stdout = "Listing... Done\n"});
  EXPECT_EQ(env.serve("GET", "/api/v1/system/package-versions").Body,
            R"({"packages":null,"reboot_required":false,"total":0})");

  // A failing apt becomes a 500 whose error names the command and its exit status.
  bin.Add("apt", {.ExitCode = 100});
  res = env.serve("GET", "/api/v1/system/package-versions");
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body, R"({"error":"apt list --upgradable: exit status 100"})");
}

// The same body is expected whether the job is started by systemd-run or by the setsid fallback.
const std::string kUpgradeAnswer =
    R"({"message":"Upgrade started detached via systemd-run. The API will restart itself automatically.","status":"upgrading"})";

// The handler only answers here. The script is written and the programs are run in AfterSend,
// after the response has gone out, and calling AfterSend by hand plays the server's part. Two
// programs are called, but only the second is checked: the systemd-run transient unit running bash
// on the script.
TEST(SystemUpgrade, AnswersFirstThenStartsTheJob) {
  StandIns bin;
  bin.Add("systemctl");
  bin.Add("systemd-run");
  bin.Add("setsid");
  SystemEnv env;
  auto res = env.serve("POST", "/api/v1/system/upgrade");
  EXPECT_EQ(res.Status, 202);
  EXPECT_EQ(res.Body, kUpgradeAnswer);
  // Nothing runs before the answer has been sent.
  EXPECT_TRUE(bin.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(env.files.Script));
  ASSERT_TRUE(res.AfterSend);
  res.AfterSend();
  EXPECT_EQ(ReadFile(env.files.Script), apt::kUpgradeScript);
  ASSERT_EQ(bin.Calls().size(), 2u);
  EXPECT_EQ(bin.Calls()[1].Argv(), (Strings{"systemd-run", "--unit=orvane-upgrade.service", "--collect",
                                            "--description=Orvane Upgrade", "bash", env.files.Script}));
}

// PATH is set to the directory of recorded programs only, so systemd-run cannot be found and the
// handler falls back to setsid. PATH stays changed for the rest of the process.
TEST(SystemUpgrade, OverTheWireWithoutSystemdRun) {
  StandIns bin;
  bin.Add("systemctl");
  bin.Add("setsid");
  ::setenv("PATH", bin.BinDir().c_str(), 1);  // no systemd-run anywhere
  SystemEnv env;
  // A listening server is used so AfterSend runs on the server's own schedule. The calls then come
  // in after the response arrives, hence WaitForCalls instead of reading Calls at once.
  testing::LiveServer srv(env.engine);
  srv.Start();
  auto res = http::Client({.Timeout = 10s}).Do(Context::Background(),
                                               {.Method = "POST", .URL = srv.URL() + "/api/v1/system/upgrade"});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 202);
  EXPECT_EQ(res->Body, kUpgradeAnswer);
  ASSERT_TRUE(bin.WaitForCalls("setsid", 1));
  EXPECT_EQ(bin.CallsTo("setsid").at(0).Argv(), (Strings{"setsid", "bash", env.files.Script}));

  // Even with nothing to start it the answer is 202; the failure is logged.
  std::mutex mu;
  std::condition_variable cv;
  Strings records;
  // Log lines arrive from server threads, so records is guarded by mu, and each new line wakes the
  // waiter.
  platform::log::SetOutput([&](std::string_view line) {
    std::lock_guard lk(mu);
    records.emplace_back(line);
    cv.notify_all();
  });
  // With setsid gone, neither way of starting the job works, yet the request still gets 202.
  std::filesystem::remove(bin.PathOf("setsid"));
  res = http::Client({.Timeout = 10s}).Do(Context::Background(),
                                          {.Method = "POST", .URL = srv.URL() + "/api/v1/system/upgrade"});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 202);
  // Wait for the job start to finish while the stand-ins are still first on
  // PATH (the first request's record may come in too).
  const std::string failed =
      R"("level":"ERROR","msg":"trigger upgrade failed","error":"setsid fallback failed: exec: \"setsid\": executable file not found in $PATH")";
  const std::string triggered = R"("level":"INFO","msg":"local upgrade triggered","unit":"orvane-upgrade.service")";
  // Looks for the error record and then, later in the list, the "local upgrade triggered" record
  // naming the unit; both must appear, in that order. It runs under mu, inside wait_for.
  auto failedThenTriggered = [&] {
    for (size_t i = 0; i < records.size(); ++i)
      if (records[i].find(failed) != std::string::npos)
        for (size_t j = i + 1; j < records.size(); ++j)
          if (records[j].find(triggered) != std::string::npos) return true;
    return false;
  };
  bool seen = false;
  {
    std::unique_lock lk(mu);
    // wait_for with a predicate returns the predicate's value, so seen is false only if the pair
    // never showed up within 20 s.
    seen = cv.wait_for(lk, 20s, failedThenTriggered);
  }
  // The output is reset before the captured locals go away, so no later log line reaches the
  // lambda.
  platform::log::ResetOutput();
  EXPECT_TRUE(seen);
}

// Enabled means the auto-update file exists. Switching on writes kAutoUpdateSetting into it. An
// object without the enabled key switches off, and switching off a second time, with no file left,
// still answers 200.
TEST(AutoUpdate, Switch) {
  SystemEnv env;
  EXPECT_EQ(env.serve("GET", "/api/v1/system/auto-update").Body, R"({"enabled":false})");
  auto res = env.serve("POST", "/api/v1/system/auto-update", R"({"enabled":true})");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"enabled":true})");
  EXPECT_EQ(ReadFile(env.files.AutoUpdate), apt::kAutoUpdateSetting);
  EXPECT_EQ(env.serve("GET", "/api/v1/system/auto-update").Body, R"({"enabled":true})");
  // An object without the key switches off; twice is fine.
  for (int i = 0; i < 2; ++i) {
    res = env.serve("POST", "/api/v1/system/auto-update", R"({"other":1})");
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Body, R"({"enabled":false})");
  }
  EXPECT_FALSE(std::filesystem::exists(env.files.AutoUpdate));
  // Only the file's existence counts.
  testing::WriteFile(env.files.AutoUpdate, "anything");
  EXPECT_EQ(env.serve("GET", "/api/v1/system/auto-update").Body, R"({"enabled":true})");

  // An empty body, broken JSON, a non-boolean value and an array are each refused with a JSON
  // error, and the file is left as it was.
  for (const char* bad : {"", "{", R"({"enabled":"yes"})", "[]"}) {
    res = env.serve("POST", "/api/v1/system/auto-update", bad);
    EXPECT_EQ(res.Status, 400) << bad;
    EXPECT_TRUE(res.Body.starts_with(R"({"error":")")) << res.Body;
  }
  EXPECT_TRUE(std::filesystem::exists(env.files.AutoUpdate));  // untouched by refused requests
}

// An idle status has nodes set to null. Peers without an mTLS client give 409 and leave the job
// idle. A handler without a store gives 503. An unreadable state file gives 409 with the load
// error. An empty cluster starts a job that ends done at once.
TEST(RollingUpgrade, StartErrorsAndIdleStatus) {
  {
    SystemEnv env;
    auto res = env.serve("GET", "/api/v1/system/rolling-upgrade/status");
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Body, R"({"phase":"idle","nodes":null})");
    // Peers but no mTLS client.
    env.addNode("n-1", "a.example.com", "replica", "https://a.example.com:8443");
    res = env.serve("POST", "/api/v1/system/rolling-upgrade");
    EXPECT_EQ(res.Status, 409);
    // The message holds an em dash, written here as its UTF-8 bytes.
    EXPECT_EQ(res.Body, "{\"error\":\"cluster mTLS not configured \xe2\x80\x94 cannot reach remote peers; set up "
                        "cluster certificates first\"}");
    EXPECT_EQ(env.serve("GET", "/api/v1/system/rolling-upgrade/status").Body, R"({"phase":"idle","nodes":null})");
  }
  {
    SystemEnv env(nullptr, "local", /*withStore=*/false);
    auto res = env.serve("POST", "/api/v1/system/rolling-upgrade");
    EXPECT_EQ(res.Status, 503);
    EXPECT_EQ(res.Body, R"({"error":"cluster not configured"})");
  }
  {
    SystemEnv env;
    // A lone "[" in the state file makes loading fail in the parser, and the error text wraps that
    // failure twice.
    std::filesystem::create_directories(env.store->Dir);
    testing::WriteFile(env.store->Path(), "[");
    auto res = env.serve("POST", "/api/v1/system/rolling-upgrade");
    EXPECT_EQ(res.Status, 409);
    EXPECT_TRUE(res.Body.starts_with(R"({"error":"load cluster state: parse cluster state: )")) << res.Body;
  }
  {
    // No nodes: a job that ends at once.
    SystemEnv env;
    auto res = env.serve("POST", "/api/v1/system/rolling-upgrade");
    EXPECT_EQ(res.Status, 202);
    EXPECT_EQ(res.Body, R"({"status":"rolling_upgrade_started"})");
    ASSERT_TRUE(waitUntil([&] { return env.phase() == "done"; }));
    auto v = env.status();
    std::vector<std::string> keys;
    for (const auto& m : v.Members()) keys.push_back(m.Key);
    // Key order is part of the answer: started_at and done_at come after the node list, and no
    // error key appears when nothing failed.
    EXPECT_EQ(keys, (Strings{"phase", "nodes", "started_at", "done_at"}));
    EXPECT_EQ(v.Find("nodes")->Encode(), "[]");
    // Local time, RFC 3339 with a zone.
    std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
    EXPECT_TRUE(std::regex_match(v.Find("started_at")->AsString(), stamp)) << v.Find("started_at")->AsString();
    EXPECT_TRUE(std::regex_match(v.Find("done_at")->AsString(), stamp));
  }
}

// ---------------------------------------------------------------------------
// Small agents: POST /api/v1/agent/upgrade and GET /healthz over mTLS. After
// an accepted upgrade the agent stops listening for a while (or until
// released) and comes back on the same port, like a restarted orvane-api.
// ---------------------------------------------------------------------------

struct Journal {
  // Guards events, since agents record from their server threads while the test reads.
  std::mutex mu;
  Strings events;  // "<agent> <method> <path>"
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so callers can walk it while agents keep adding.
  Strings get() {
    std::lock_guard lk(mu);
    return events;
  }
  // Returns the agent names of the upgrade calls in arrival order; each name is the text before
  // the first space.
  Strings upgrades() {
    Strings out;
    for (auto& e : get())
      if (e.ends_with("POST /api/v1/agent/upgrade")) out.push_back(e.substr(0, e.find(' ')));
    return out;
  }
};

// An HTTPS server on a loopback port with its own TLS config, and every request it receives goes
// into the journal. Once an accepted upgrade call has been answered, the controller thread takes
// the server down, waits, and starts it again on the same port, just once.
class FakeAgent {
 public:
  struct Options {
    // The upgrade call answers with this status; only answers below 400, with Restarts set, lead
    // to a restart.
    int UpgradeStatus = 202;
    bool Restarts = true;
    bool HoldDown = false;  // stay down until Release
  };

  // The middleware records each request before routing, so even unknown paths reach the journal.
  // Port 0 lets the system pick a free port, which start reads back. The controller is started
  // after the first server is up, so it never races the initial start.
  FakeAgent(std::string name, std::shared_ptr<http::TLSConfig> tls, Journal& j, Options o)
      : name_(std::move(name)), tls_(std::move(tls)), journal_(j), o_(o) {
    engine_.Use([this](http::Request& r, const http::Handler& next) {
      journal_.add(name_ + " " + r.Method() + " " + r.Target());
      return next(r);
    });
    engine_.GET("/healthz", [](http::Request&) { return http::Response::JSON(200, R"({"role":"agent","status":"ok"})"); });
    engine_.POST("/api/v1/agent/upgrade", [this](http::Request&) {
      auto res = http::Response::JSON(o_.UpgradeStatus, R"({"status":"upgrading"})");
      // The restart is hooked to AfterSend so the caller gets its answer before the agent goes
      // away.
      if (o_.UpgradeStatus < 400 && o_.Restarts) res.AfterSend = [this] { trigger(); };
      return res;
    });
    start("127.0.0.1:0");
    controller_ = std::thread([this] { control(); });
  }
  // Setting quit_ and released_ together frees the controller from whichever wait it is in. It is
  // joined before stop, so the two never touch server_ at once. stop then closes whatever server
  // is up, first or restarted.
  ~FakeAgent() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
      released_ = true;
    }
    cv_.notify_all();
    controller_.join();
    stop();
  }

  std::string URL() const { return "https://localhost:" + port_; }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // True from the moment the server has been shut down until just before it is started again.
  bool Down() {
    std::lock_guard lk(mu_);
    return down_;
  }

 private:
  // Listen runs before Serve, so a bind failure throws here and the port is known before the
  // constructor returns. The port is the text after the last colon of the bound address. Serve
  // blocks, so it gets its own thread.
  void start(const std::string& addr) {
    server_ = std::make_unique<http::Server>(engine_, http::ServerOptions{.Addr = addr, .TLS = tls_, .Workers = 4});
    if (auto st = server_->Listen(); !st) throw std::runtime_error(st.error().Text());
    port_ = server_->Addr().substr(server_->Addr().rfind(':') + 1);
    serving_ = std::thread([s = server_.get()] { (void)s->Serve(); });
  }
  // Does nothing once the server is gone. Shutdown is bounded to 5 s, and the serving thread is
  // joined before the server is released, because that thread holds a raw pointer to it.
  void stop() {
    if (!server_) return;
    (void)server_->Shutdown(Context::WithTimeout(Context::Background(), 5s));
    serving_.join();
    server_.reset();
  }
  // Only sets the flag and wakes the controller; the shutdown itself happens on the controller
  // thread, outside request handling.
  void trigger() {
    {
      std::lock_guard lk(mu_);
      triggered_ = true;
    }
    cv_.notify_all();
  }
  // Handles one restart and then returns, so a later upgrade call does not restart the agent
  // again. The lock is dropped around the sleep, stop and start, so Down, Release and trigger
  // don't wait on them. With HoldDown the agent stays down until Release or destruction; otherwise
  // it stays down for 400 ms unless it is quitting.
  void control() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return triggered_ || quit_; });
    if (quit_) return;
    lk.unlock();
    std::this_thread::sleep_for(50ms);  // let the answer reach the caller
    stop();
    lk.lock();
    down_ = true;
    if (o_.HoldDown) cv_.wait(lk, [&] { return released_; });
    else cv_.wait_for(lk, 400ms, [&] { return quit_; });
    down_ = false;
    // On quit the server is not started again, and the destructor's stop then finds nothing to
    // close.
    if (quit_) return;
    lk.unlock();
    // Uses the same port as before, so the URL registered for the node reaches the restarted
    // agent.
    start("127.0.0.1:" + port_);
  }

  std::string name_;
  std::shared_ptr<http::TLSConfig> tls_;
  Journal& journal_;
  Options o_;
  http::Engine engine_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_, controller_;
  std::string port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool triggered_ = false, released_ = false, quit_ = false, down_ = false;
};

// One cluster authority; its peer certificate (for "localhost") serves both
// the agents and the job's client.
class RollingUpgradeTLS : public ::testing::Test {
 protected:
  // One CA and one localhost peer certificate are made for the whole suite and kept in static
  // pointers. Both TLS configs below come from them, so the agents and the job's client trust each
  // other.
  static void SetUpTestSuite() {
    dir_ = new TempDir("orvane-rolling-tls");
    ca_ = new clustertls::Store{*dir_ / "secret"};
    ASSERT_TRUE(ca_->InitCA("acme"));
    auto kc = clustertls::NewPeerKeyAndCSR("localhost", {"localhost"});
    ASSERT_TRUE(kc);
    auto cert = ca_->SignCSR(kc->CSRPEM);
    ASSERT_TRUE(cert);
    ASSERT_TRUE(ca_->WriteOwnPeerMaterial(kc->KeyPEM, *cert));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }
  // Each agent serves with the server side of the suite's peer material.
  std::shared_ptr<http::TLSConfig> serverTLS() {
    auto t = ca_->ServerTLSConfig();
    EXPECT_TRUE(t);
    return *t;
  }
  // The job's peer client uses the client side of the same material and gives up on a call after 2
  // s.
  std::shared_ptr<aggregator::HTTPDoer> client() {
    auto t = ca_->ClientTLSConfig();
    EXPECT_TRUE(t);
    return aggregator::NewClient({.TLS = *t, .Timeout = 2s});
  }
  static TempDir* dir_;
  static clustertls::Store* ca_;
  // Shared by every agent of one test; gtest builds a new fixture for each test, so journals never
  // mix.
  Journal journal;
};
TempDir* RollingUpgradeTLS::dir_ = nullptr;
clustertls::Store* RollingUpgradeTLS::ca_ = nullptr;

// Expected order is replicas by host name (mmm, then zzz), then the primary, which differs from
// the registry order by id. Agent a is therefore first, and it is held down.
TEST_F(RollingUpgradeTLS, ReplicasFirstByHostNameOneAfterTheOther) {
  FakeAgent a("a", serverTLS(), journal, {.HoldDown = true});  // first in line
  FakeAgent b("b", serverTLS(), journal, {});
  FakeAgent c("c", serverTLS(), journal, {});
  SystemEnv env(client());
  // Registry order (by id) differs from the upgrade order.
  env.addNode("n-1", "aaa.example.com", "primary", c.URL());
  // With an empty agent URL the calls go to the API URL, where agent b listens.
  env.addNode("n-2", "zzz.example.com", "replica", "", b.URL());      // no agent URL: the API URL
  env.addNode("n-3", "mmm.example.com", "replica", a.URL() + "//");   // trailing slashes dropped

  auto res = env.serve("POST", "/api/v1/system/rolling-upgrade");
  ASSERT_EQ(res.Status, 202) << res.Body;
  // The first node is upgrading and stays down: it waits for it.
  ASSERT_TRUE(waitUntil([&] { return env.states() == Strings{"waiting_for_restart", "pending", "pending"}; }))
      << env.status().Encode();
  ASSERT_TRUE(waitUntil([&] { return a.Down(); }));
  auto v = env.status();
  EXPECT_EQ(v.Find("phase")->AsString(), "running");
  EXPECT_EQ(v.Find("nodes")->Encode(),
            R"([{"node_id":"n-3","fqdn":"mmm.example.com","is_local":false,"state":"waiting_for_restart"},)"
            R"({"node_id":"n-2","fqdn":"zzz.example.com","is_local":false,"state":"pending"},)"
            R"({"node_id":"n-1","fqdn":"aaa.example.com","is_local":false,"state":"pending"}])");
  EXPECT_EQ(v.Find("done_at"), nullptr);
  // One job at a time.
  res = env.serve("POST", "/api/v1/system/rolling-upgrade");
  EXPECT_EQ(res.Status, 409);
  EXPECT_EQ(res.Body, R"({"error":"rolling upgrade already in progress"})");

  // Once released, a comes back on its port; the job sees it answer again and moves on to b, then
  // c.
  a.Release();
  ASSERT_TRUE(waitUntil([&] { return env.phase() == "done"; })) << env.status().Encode();
  EXPECT_EQ(env.states(), (Strings{"done", "done", "done"}));
  EXPECT_EQ(journal.upgrades(), (Strings{"a", "b", "c"}));
  EXPECT_EQ(env.status().Find("error"), nullptr);
  // The slashes are gone from both the upgrade call and the polls.
  for (const auto& e : journal.get())
    if (e.starts_with("a ")) {
      EXPECT_TRUE(e == "a POST /api/v1/agent/upgrade" || e == "a GET /healthz") << e;
    }
  // Each agent was polled only after its upgrade call, and the next one
  // called only once it answered again.
  auto ev = journal.get();
  // Gives the index of the first event equal to e.
  auto pos = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  EXPECT_LT(pos("a POST /api/v1/agent/upgrade"), pos("a GET /healthz"));
  EXPECT_LT(pos("a GET /healthz"), pos("b POST /api/v1/agent/upgrade"));
  EXPECT_LT(pos("b GET /healthz"), pos("c POST /api/v1/agent/upgrade"));

  // A finished job is replaced by the next start.
  res = env.serve("POST", "/api/v1/system/rolling-upgrade");
  EXPECT_EQ(res.Status, 202) << res.Body;
}

// b answers 500, so the job stops there: a is done, b holds the error, and c is never called and
// stays pending. The job still records done_at.
TEST_F(RollingUpgradeTLS, APeerRefusingTheUpgradeEndsTheJob) {
  FakeAgent a("a", serverTLS(), journal, {});
  FakeAgent b("b", serverTLS(), journal, {.UpgradeStatus = 500});
  FakeAgent c("c", serverTLS(), journal, {});
  SystemEnv env(client());
  env.addNode("n-1", "a.example.com", "replica", a.URL());
  env.addNode("n-2", "b.example.com", "replica", b.URL());
  env.addNode("n-3", "c.example.com", "replica", c.URL());
  ASSERT_EQ(env.serve("POST", "/api/v1/system/rolling-upgrade").Status, 202);
  ASSERT_TRUE(waitUntil([&] { return env.phase() == "error"; })) << env.status().Encode();
  auto v = env.status();
  EXPECT_EQ(v.Find("error")->AsString(), "peer b.example.com returned HTTP 500");
  EXPECT_EQ(v.Find("nodes")->Encode(),
            R"([{"node_id":"n-1","fqdn":"a.example.com","is_local":false,"state":"done"},)"
            R"({"node_id":"n-2","fqdn":"b.example.com","is_local":false,"state":"error","error":"peer b.example.com returned HTTP 500"},)"
            R"({"node_id":"n-3","fqdn":"c.example.com","is_local":false,"state":"pending"}])");
  EXPECT_TRUE(v.Find("done_at"));
  EXPECT_EQ(journal.upgrades(), (Strings{"a", "b"}));
}

// a accepts the upgrade but never goes down. With a 1 s wait limit the job gives up on it with a
// timeout error, and the second node is never reached.
TEST_F(RollingUpgradeTLS, APeerThatNeverGoesAwayTimesOut) {
  FakeAgent a("a", serverTLS(), journal, {.Restarts = false});
  SystemEnv env(client(), "local", true, /*waitLimit=*/1s);
  env.addNode("n-1", "a.example.com", "replica", a.URL());
  env.addNode("n-2", "b.example.com", "replica", "https://localhost:1");
  ASSERT_EQ(env.serve("POST", "/api/v1/system/rolling-upgrade").Status, 202);
  ASSERT_TRUE(waitUntil([&] { return env.phase() == "error"; })) << env.status().Encode();
  auto v = env.status();
  EXPECT_EQ(v.Find("error")->AsString(), "peer a.example.com did not recover: timed out after 1s");
  EXPECT_EQ(env.states(), (Strings{"error", "pending"}));
  // It was polled, and answered every time.
  auto ev = journal.get();
  // At least two health polls show that the job kept asking during the limit, and a answered each
  // one.
  EXPECT_GE(std::count(ev.begin(), ev.end(), "a GET /healthz"), 2);
}

TEST_F(RollingUpgradeTLS, UnreachableAndUntrustedPeers) {
  // A peer whose certificate is from another authority fails the handshake.
  TempDir rogueDir("orvane-rogue");
  clustertls::Store rogue{rogueDir / "secret"};
  ASSERT_TRUE(rogue.InitCA("rogue"));
  auto kc = clustertls::NewPeerKeyAndCSR("localhost", {"localhost"});
  ASSERT_TRUE(kc);
  auto cert = rogue.SignCSR(kc->CSRPEM);
  ASSERT_TRUE(cert);
  ASSERT_TRUE(rogue.WriteOwnPeerMaterial(kc->KeyPEM, *cert));
  auto rogueTLS = rogue.ServerTLSConfig();
  ASSERT_TRUE(rogueTLS);
  // This agent's certificate comes from another CA, which the job's client does not trust. The
  // handshake fails before any request can reach the journal.
  FakeAgent r("r", *rogueTLS, journal, {});

  struct Case {
    std::string url, prefix;
  };
  // The first case expects a connection error and the second a TLS error; both texts name the
  // upgrade URL.
  const Case cases[] = {
      {"https://localhost:1",
       R"(node x.example.com: call failed: Post "https://localhost:1/api/v1/agent/upgrade": dial tcp )"},
      {r.URL(), "node x.example.com: call failed: Post \"" + r.URL() + "/api/v1/agent/upgrade\": tls: "},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh env and a fresh job.
    SystemEnv env(client());
    env.addNode("n-x", "x.example.com", "replica", c.url);
    ASSERT_EQ(env.serve("POST", "/api/v1/system/rolling-upgrade").Status, 202);
    ASSERT_TRUE(waitUntil([&] { return env.phase() == "error"; }));
    auto v = env.status();
    EXPECT_TRUE(v.Find("error")->AsString().starts_with(c.prefix)) << v.Find("error")->AsString();
    const auto& node = v.Find("nodes")->Items().at(0);
    EXPECT_EQ(node.Find("state")->AsString(), "error");
    // The node's text is the bare call error.
    EXPECT_EQ("node x.example.com: call failed: " + node.Find("error")->AsString(), v.Find("error")->AsString());
  }
  // Neither case reached an upgrade handler.
  EXPECT_TRUE(journal.upgrades().empty());
}

// n-self matches the local ID, so that node goes last, even though its name sorts first and the
// other node is the primary. It is upgraded by the handler's own job start, through the
// systemd-run program, not through its agent URL.
TEST_F(RollingUpgradeTLS, TheLocalNodeComesLast) {
  StandIns bin;
  bin.Add("systemctl");
  bin.Add("systemd-run");
  FakeAgent a("a", serverTLS(), journal, {});
  SystemEnv env(client(), "n-self");
  env.addNode("n-self", "aaa.example.com", "replica", "https://localhost:1");
  env.addNode("n-peer", "zzz.example.com", "primary", a.URL());
  ASSERT_EQ(env.serve("POST", "/api/v1/system/rolling-upgrade").Status, 202);
  // Waits for any end phase, so an error shows up in the checks below rather than as a timeout.
  ASSERT_TRUE(waitUntil([&] { return env.phase() != "running"; })) << env.status().Encode();
  auto v = env.status();
  EXPECT_EQ(v.Find("phase")->AsString(), "done") << v.Encode();
  EXPECT_EQ(v.Find("nodes")->Encode(),
            R"([{"node_id":"n-peer","fqdn":"zzz.example.com","is_local":false,"state":"done"},)"
            R"({"node_id":"n-self","fqdn":"aaa.example.com","is_local":true,"state":"done"}])");
  // The local node is upgraded directly, not through its agent.
  EXPECT_EQ(journal.upgrades(), (Strings{"a"}));
  EXPECT_EQ(bin.CallsTo("systemd-run").size(), 1u);
  EXPECT_EQ(ReadFile(env.files.Script), apt::kUpgradeScript);
}

TEST(RollingUpgrade, LocalUpgradeFailure) {
  SystemEnv env(nullptr, "n-self");
  // The script path points into a directory that does not exist, so writing the script fails.
  // SystemEnv's handler was built with the old paths, so a new handler is made and mounted on a
  // fresh engine that carries only its routes.
  env.files.Script = env.dir / "missing/orvane-upgrade.sh";
  env.handler = std::make_unique<SystemHandler>(env.store, nullptr, "n-self",
                                                SystemSettings{.Files = env.files, .PollInterval = 50ms, .WaitLimit = 1s});
  http::Engine engine;
  auto api = engine.Sub("/api/v1");
  env.handler->Register(api);
  env.addNode("n-self", "self.example.com", "replica", "");
  http::Request start("POST", "/api/v1/system/rolling-upgrade");
  ASSERT_EQ(engine.Serve(start).Status, 202);  // only a local node: no client needed
  std::string body;
  ASSERT_TRUE(waitUntil([&] {
    http::Request st("GET", "/api/v1/system/rolling-upgrade/status");
    body = engine.Serve(st).Body;
    return body.find(R"("phase":"error")") != std::string::npos;
  })) << body;
  auto v = json::Parse(body);
  ASSERT_TRUE(v);
  // The job's error and the node's error are the same text.
  const std::string want = "write upgrade script: open " + env.files.Script + ": no such file or directory";
  EXPECT_EQ(v->Find("error")->AsString(), want);
  EXPECT_EQ(v->Find("nodes")->Items().at(0).Find("error")->AsString(), want);
  EXPECT_EQ(v->Find("nodes")->Items().at(0).Find("is_local")->AsBool(), true);
}

}  // namespace
}  // namespace orvane::handlers
