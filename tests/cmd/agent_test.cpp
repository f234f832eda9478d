// Two orvane-api processes, each in a private mount namespace with peer
// material issued by one cluster authority, talking mutual TLS: the fan-out
// views across both agent listeners, a blob fetched from the other node,
// the agent's upgrade start, and clients the agent listener must refuse.
// Three processes with a slow and a failing peer beside them: the per-node
// limit and the error excerpt. Without peer material: no rolling upgrade.
// A rolling upgrade whose peers really stop and start again, in turn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/client.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/tls.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/clustertls/clustertls.hpp"
#include "tests/support/apiserver.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace json = platform::json;
using Strings = std::vector<std::string>;

const std::string kNoDatabase = "host=127.0.0.1 port=1 connect_timeout=1";
const std::string kBlobID(64, 'c');

void issuePeer(const clustertls::Store& ca, const clustertls::Store& node) {
  std::filesystem::create_directories(node.Dir);
  if (node.Dir != ca.Dir)
    std::filesystem::copy_file(ca.Path(clustertls::kCACertFile), node.Path(clustertls::kCACertFile),
                               std::filesystem::copy_options::overwrite_existing);
  auto kc = clustertls::NewPeerKeyAndCSR("localhost", {"localhost"});
  ASSERT_TRUE(kc) << kc.error().Text();
  auto cert = ca.SignCSR(kc->CSRPEM);
  ASSERT_TRUE(cert) << cert.error().Text();
  ASSERT_TRUE(node.WriteOwnPeerMaterial(kc->KeyPEM, *cert));
}

// One node: its folders, ports and running orvane-api.
struct Node {
  std::string name;
  TempDir etc{"orvane-agent-etc"}, var{"orvane-agent-var"}, tmp{"orvane-agent-tmp"};
  int agentPort = FreeLoopbackPort();
  int apiPort = 0;  // chosen at the first start, kept across restarts
  std::unique_ptr<ApiServer> api;

  explicit Node(std::string n) : name(std::move(n)) {}
  clustertls::Store Secret() const { return clustertls::Store{etc / "secret"}; }
  std::string AgentURL() const { return "https://localhost:" + std::to_string(agentPort); }

  void Start(const std::string& binDir) {
    FixedPaths p;
    p.Add("/etc/orvane", etc.Path()).Add("/var/lib/orvane", var.Path()).Add("/tmp", tmp.Path());
    api = std::make_unique<ApiServer>(ApiServerOptions{
        .DBURL = kNoDatabase,
        .Paths = p,
        .Env = {{"PATH", binDir + ":" + std::getenv("PATH")},
                {"ORVANE_AGENT_LISTEN", "127.0.0.1:" + std::to_string(agentPort)},
                {"ORVANE_TEST_NODE", name}},
        .Port = apiPort,
    });
    apiPort = api->Port();
  }
  // An orderly stop, as the service manager would during an upgrade.
  bool Stop() {
    if (!api->Proc().Signal(SIGTERM)) return false;
    auto st = api->Proc().Wait(20s);
    api.reset();
    return st && st->Code == 0;
  }
  bool WaitReady() {
    return api->WaitReady() && api->Proc().WaitForStderr("orvane-agent (mTLS) listening", 20s) &&
           api->Proc().WaitForStderr("cluster mTLS client loaded", 5s);
  }
};

std::string registry(const Node& a, const Node& b) {
  auto node = [](const Node& n) {
    return R"({"id":"n-)" + n.name + R"(","fqdn":")" + n.name + R"(.test","api_url":")" + n.api->URL("") +
           R"(","agent_url":")" + n.AgentURL() +
           R"(","role":"replica","joined_at":"2026-01-01T00:00:00Z","last_seen":"2026-01-01T00:00:00Z"})";
  };
  return R"({"local_node_id":"","nodes":[)" + node(a) + "," + node(b) + R"(],"tokens":null})";
}

class AgentCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount namespaces";
    // The stand-ins must stay visible under the nodes' private /tmp.
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", "/var/tmp", 1);
    bin_.emplace();
    // Node folders too: the nodes' /tmp is a folder of its own.
    a_ = std::make_unique<Node>("a");
    b_ = std::make_unique<Node>("b");
    bin_->Add("postqueue", {.Script = "printf '%s\\n' '-Queue ID-  --Size-- ----Arrival Time---- -Sender/Recipient-------' "
                                      "\"A1B2C3D4E5*     321 Mon Jan  5 10:00:00  postmaster@$ORVANE_TEST_NODE.test\" "
                                      "'                                         rcpt@example.org' '' "
                                      "'-- 0 Kbytes in 1 Request.'"});
    bin_->Add("journalctl", {.Script = "printf '{\"MESSAGE\":\"hello from %s\"}\\n' \"$ORVANE_TEST_NODE\""});
    bin_->Add("systemctl");
    bin_->Add("systemd-run");

    ASSERT_TRUE(ca_.InitCA("acme"));
    issuePeer(ca_, a_->Secret());
    issuePeer(ca_, b_->Secret());
    ASSERT_TRUE(rogue_.InitCA("rogue"));
    issuePeer(rogue_, rogue_);

    a_->Start(bin_->BinDir());
    b_->Start(bin_->BinDir());
    // Both registries list both nodes at their agent listeners.
    for (Node* n : {a_.get(), b_.get()}) {
      std::filesystem::create_directories(n->var.Path());
      WriteFile(n->var / "cluster.json", registry(*a_, *b_));
    }
    std::filesystem::create_directories(b_->var / "quarantine");
    WriteFile(b_->var / ("quarantine/" + kBlobID + ".eml"), blob_);
    ASSERT_TRUE(a_->WaitReady()) << a_->api->Proc().Stderr();
    ASSERT_TRUE(b_->WaitReady()) << b_->api->Proc().Stderr();
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    bin_.reset();
    if (oldTmp_) ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // A client holding the given node's (or rogue's) material.
  Result<http::ClientResponse> agentCall(std::shared_ptr<http::TLSConfig> tls, const std::string& method,
                                         const std::string& url) {
    Result<http::ClientResponse> r = Fail(Error("not called"));
    // The listener comes up just after its start-up record.
    for (int i = 0; i < 50; ++i) {
      r = http::Client({.TLS = tls, .Timeout = 10s}).Do(Context::Background(), {.Method = method, .URL = url});
      if (r || r.error().Text().find("connection refused") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return r;
  }
  std::shared_ptr<http::TLSConfig> clientOf(const clustertls::Store& s) {
    auto c = s.ClientTLSConfig();
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  std::optional<std::string> oldTmp_;
  std::optional<StandIns> bin_;
  TempDir caDir_{"orvane-agent-ca"};
  clustertls::Store ca_{caDir_ / "ca"}, rogue_{caDir_ / "rogue"};
  std::unique_ptr<Node> a_, b_;
  std::string blob_ = "From: x@example.com\r\nSubject: held\r\n\r\n" + std::string(10000, 'm') + "\r\n";
};

TEST_F(AgentCluster, FanOutBlobUpgradeAndRefusedClients) {
  auto cookie = a_->api->SetupAndSignIn();
  ASSERT_TRUE(cookie) << cookie.error().Text();

  // Make sure both agent listeners answer before fanning out.
  for (Node* n : {a_.get(), b_.get()}) {
    auto h = agentCall(clientOf(a_->Secret()), "GET", n->AgentURL() + "/healthz");
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->Body, R"({"role":"agent","status":"ok"})");
  }

  // The mail queue of both nodes through their agent listeners.
  auto res = a_->api->Do("GET", "/api/v1/cluster/mail-queue", "", *cookie);
  ASSERT_EQ(res.Status, 200) << res.Body;
  auto v = json::Parse(res.Body);
  ASSERT_TRUE(v) << res.Body;
  const auto& peers = v->Find("peers")->Items();
  ASSERT_EQ(peers.size(), 2u) << res.Body;
  for (size_t i = 0; i < 2; ++i) {
    const Node& n = i == 0 ? *a_ : *b_;
    EXPECT_EQ(peers[i].Find("node_id")->AsString(), "n-" + n.name);
    EXPECT_EQ(peers[i].Find("api_url")->AsString(), n.AgentURL());
    ASSERT_TRUE(peers[i].Find("body")) << res.Body;
    EXPECT_EQ(peers[i].Find("body")->Encode(),
              R"({"entries":[{"queue_id":"A1B2C3D4E5","size_bytes":321,"received_at":"Mon Jan 5 10:00:00","sender":"postmaster@)" +
                  n.name + R"(.test"}],"node_id":"local"})");
  }

  // The journals, with the caller's tail.
  res = a_->api->Do("GET", "/api/v1/cluster/logs?tail=7", "", *cookie);
  ASSERT_EQ(res.Status, 200) << res.Body;
  v = json::Parse(res.Body);
  ASSERT_TRUE(v) << res.Body;
  ASSERT_EQ(v->Find("peers")->Items().size(), 2u);
  EXPECT_EQ(v->Find("peers")->Items()[1].Find("body")->Encode(), R"({"lines":[{"MESSAGE":"hello from b"}],"node_id":"local"})");
  auto journal = bin_->CallsTo("journalctl");
  ASSERT_EQ(journal.size(), 2u);
  for (const auto& c : journal) EXPECT_EQ(c.Args, (Strings{"-u", "orvane-api.service", "-n", "7", "-o", "json", "--no-pager"}));

  // Without a session the views stay closed, the local ones included.
  EXPECT_EQ(a_->api->Do("GET", "/api/v1/cluster/mail-queue/local").Status, 401);
  EXPECT_EQ(a_->api->Do("GET", "/api/v1/cluster/logs").Status, 401);

  // A blob held by node b, fetched by node a's certificate from b's agent.
  auto blob = agentCall(clientOf(a_->Secret()), "GET", b_->AgentURL() + "/api/v1/agent/quarantine/" + kBlobID + "/blob/local");
  ASSERT_TRUE(blob) << blob.error().Text();
  EXPECT_EQ(blob->Status, 200);
  EXPECT_EQ(blob->Header.Get("Content-Type"), "message/rfc822");
  EXPECT_EQ(blob->Header.Get("X-Orvane-Node-Id"), "local");
  EXPECT_EQ(blob->Body, blob_);
  blob = agentCall(clientOf(a_->Secret()), "GET", a_->AgentURL() + "/api/v1/agent/quarantine/" + kBlobID + "/blob/local");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->Status, 404);
  EXPECT_EQ(blob->Body, R"({"error":"blob not found on this node","node_id":"local"})");
  // On the main API the blob route is this node's and needs the session.
  EXPECT_EQ(a_->api->Do("GET", "/api/v1/cluster/quarantine/" + kBlobID + "/blob", "", *cookie).Status, 404);

  // Clients the agent listener refuses in the handshake.
  auto noCert = http::TLSConfig::Client({.CAPEM = ReadFile(ca_.Path(clustertls::kCACertFile)), .MinTLS13 = true});
  ASSERT_TRUE(noCert);
  auto r = agentCall(*noCert, "GET", b_->AgentURL() + "/api/v1/agent/mail-queue/local");
  ASSERT_FALSE(r) << r->Status;
  EXPECT_NE(r.error().Text().find("tls: "), std::string::npos) << r.error().Text();
  auto rogue = http::TLSConfig::Client({.CAPEM = ReadFile(ca_.Path(clustertls::kCACertFile)),
                                        .CertPEM = ReadFile(rogue_.Path(clustertls::kPeerCertFile)),
                                        .KeyPEM = ReadFile(rogue_.Path(clustertls::kPeerKeyFile)),
                                        .MinTLS13 = true});
  ASSERT_TRUE(rogue);
  r = agentCall(*rogue, "GET", b_->AgentURL() + "/api/v1/agent/mail-queue/local");
  ASSERT_FALSE(r) << r->Status;
  EXPECT_NE(r.error().Text().find("tls: "), std::string::npos) << r.error().Text();
  // The other authority's node does not trust the cluster's listener either.
  r = agentCall(clientOf(rogue_), "GET", b_->AgentURL() + "/healthz");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();

  // The upgrade start a rolling upgrade sends: 202, then the job on b.
  bin_->Clear();
  auto up = agentCall(clientOf(a_->Secret()), "POST", b_->AgentURL() + "/api/v1/agent/upgrade");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->Status, 202);
  ASSERT_TRUE(bin_->WaitForCalls("systemd-run", 1));
  auto run = bin_->CallsTo("systemd-run").at(0);
  EXPECT_EQ(run.Getenv("ORVANE_TEST_NODE"), "b");
  EXPECT_EQ(run.Args, (Strings{"--unit=orvane-upgrade.service", "--collect", "--description=Orvane Upgrade", "bash",
                               "/tmp/orvane-upgrade.sh"}));
  EXPECT_TRUE(ReadFile(b_->tmp / "orvane-upgrade.sh").starts_with("#!/bin/bash\nset -e\n"));
  EXPECT_TRUE(b_->api->Proc().WaitForStderr(R"("msg":"local upgrade triggered","unit":"orvane-upgrade.service")", 10s));
}

TEST_F(AgentCluster, RollingUpgradeStartsOverMTLSAndShutdownStaysOrderly) {
  auto cookie = a_->api->SetupAndSignIn();
  ASSERT_TRUE(cookie) << cookie.error().Text();
  for (Node* n : {a_.get(), b_.get()}) ASSERT_TRUE(agentCall(clientOf(a_->Secret()), "GET", n->AgentURL() + "/healthz"));

  auto res = a_->api->Do("POST", "/api/v1/system/rolling-upgrade", "", *cookie);
  ASSERT_EQ(res.Status, 202) << res.Body;
  EXPECT_EQ(res.Body, R"({"status":"rolling_upgrade_started"})");
  // Node a is first (replicas by host name) and is called through its own
  // agent listener; its agent starts the job and the runner waits for a
  // restart that the stand-ins never make.
  ASSERT_TRUE(bin_->WaitForCalls("systemd-run", 1));
  std::string body;
  for (int i = 0; i < 100; ++i) {
    body = a_->api->Do("GET", "/api/v1/system/rolling-upgrade/status", "", *cookie).Body;
    if (body.find("waiting_for_restart") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  auto v = json::Parse(body);
  ASSERT_TRUE(v) << body;
  EXPECT_EQ(v->Find("phase")->AsString(), "running");
  EXPECT_EQ(v->Find("nodes")->Encode(),
            R"([{"node_id":"n-a","fqdn":"a.test","is_local":false,"state":"waiting_for_restart"},)"
            R"({"node_id":"n-b","fqdn":"b.test","is_local":false,"state":"pending"}])");
  EXPECT_EQ(a_->api->Do("POST", "/api/v1/system/rolling-upgrade", "", *cookie).Status, 409);

  // A running job does not hold up an orderly shutdown.
  ASSERT_TRUE(a_->api->Proc().Signal(SIGTERM));
  auto st = a_->api->Proc().Wait(20s);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Code, 0) << a_->api->Proc().Stderr();
  EXPECT_NE(a_->api->Proc().Stderr().find("\"msg\":\"shutdown complete\""), std::string::npos);
}


// Without peer material: no agent listener, and the fan-out calls the peers'
// main API with no credentials, even though the peers share the session key
// and would accept a forwarded session. They refuse; the view answers 200
// with this node's own queue first, and the node warns once.
TEST(AgentClusterCookiePath, FanOutSendsNoSessionAndShowsTheRefusals) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount namespaces";
  const char* old = std::getenv("TMPDIR");
  std::optional<std::string> oldTmp = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", "/var/tmp", 1);
  {
    StandIns bin;
    bin.Add("postqueue", {.Script = "printf '%s\\n' \"Q1 11 Tue Feb  3 04:05:06 root@$ORVANE_TEST_NODE.test\""});
    Node a("a"), b("b");
    for (Node* n : {&a, &b}) {
      std::filesystem::create_directories(n->etc / "secret");
      WriteFile(n->etc / "secret/session.key", std::string(64, 'k'));
      n->Start(bin.BinDir());
    }
    WriteFile(a.var / "cluster.json", registry(a, b));
    for (Node* n : {&a, &b}) {
      ASSERT_TRUE(n->api->WaitReady()) << n->api->Proc().Stderr();
      EXPECT_TRUE(n->api->Proc().WaitForStderr(
          "\"level\":\"INFO\",\"msg\":\"peer certificate missing \xe2\x80\x94 mTLS agent listener disabled\",\"error\":\"", 5s))
          << n->api->Proc().Stderr();
      EXPECT_NE(n->api->Proc().Stderr().find(
                    "\"level\":\"INFO\",\"msg\":\"no cluster peer cert yet \xe2\x80\x94 fan-out stays on cookie paths\""),
                std::string::npos);
    }
    auto cookie = a.api->SetupAndSignIn();
    ASSERT_TRUE(cookie) << cookie.error().Text();
    ASSERT_TRUE(b.api->SetupAndSignIn());

    for (int round = 0; round < 2; ++round) {
      auto res = a.api->Do("GET", "/api/v1/cluster/mail-queue", "", *cookie);
      ASSERT_EQ(res.Status, 200) << res.Body;
      auto v = json::Parse(res.Body);
      ASSERT_TRUE(v) << res.Body;
      const auto& peers = v->Find("peers")->Items();
      ASSERT_EQ(peers.size(), 3u) << res.Body;
      EXPECT_EQ(peers[0].Find("node_id")->AsString(), "local");
      EXPECT_EQ(peers[0].Find("api_url")->AsString(), "");
      ASSERT_TRUE(peers[0].Find("body")) << res.Body;
      EXPECT_EQ(peers[0].Find("body")->Encode(),
                R"({"entries":[{"queue_id":"Q1","size_bytes":11,"received_at":"Tue Feb 3 04:05:06","sender":"root@a.test"}],"node_id":"local"})");
      // Node a is registered too; called like any peer, it refuses as well.
      for (size_t i = 1; i < 3; ++i) {
        const Node& n = i == 1 ? a : b;
        EXPECT_EQ(peers[i].Find("api_url")->AsString(), n.api->URL(""));
        ASSERT_TRUE(peers[i].Find("error")) << res.Body;
        EXPECT_EQ(peers[i].Find("error")->AsString(),
                  "peer " + n.api->URL("") + R"( returned HTTP 401: {"error":"not_authenticated"})");
      }
    }
    const std::string warning =
        "\"level\":\"WARN\",\"msg\":\"cluster views need peer certificates \xe2\x80\x94 peers were called without "
        "credentials\",\"nodes\":2,";
    EXPECT_TRUE(a.api->Proc().WaitForStderr(warning, 5s)) << a.api->Proc().Stderr();
    std::string err = a.api->Proc().Stderr();
    auto first = err.find(warning);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << "warned more than once";
  }
  if (oldTmp) ::setenv("TMPDIR", oldTmp->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// Three orvane-api nodes from one authority, plus two peers of the test's
// own on the same authority: one that answers only after the per-node limit
// and one that answers 500 with a long body. Every result is listed side by
// side in registry order; the misbehaving peers do not hold up the others.
class ThreeNodeCluster : public ::testing::Test {
 protected:
  // A test-process agent listener with cluster material of its own.
  struct FakePeer {
    TempDir dir{"orvane-agent-fake"};
    http::Engine engine;
    std::unique_ptr<http::Server> server;
    std::thread thread;
    std::string URL() const {
      std::string a = server->Addr();
      return "https://localhost:" + a.substr(a.rfind(':') + 1);
    }
    void Start(const clustertls::Store& ca) {
      clustertls::Store own{dir / "secret"};
      issuePeer(ca, own);
      auto tls = own.ServerTLSConfig();
      ASSERT_TRUE(tls) << tls.error().Text();
      server = std::make_unique<http::Server>(engine, http::ServerOptions{.Addr = "127.0.0.1:0", .TLS = *tls});
      ASSERT_TRUE(server->Listen());
      thread = std::thread([this] { (void)server->Serve(); });
    }
    ~FakePeer() {
      if (!thread.joinable()) return;
      (void)server->Shutdown(Context::WithTimeout(Context::Background(), 2s));
      thread.join();
    }
  };

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount namespaces";
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", "/var/tmp", 1);
    bin_.emplace();
    bin_->Add("postqueue", {.Script = "printf '%s\\n' \"Q$ORVANE_TEST_NODE 42 Wed Mar  4 05:06:07 root@$ORVANE_TEST_NODE.test\""});
    ASSERT_TRUE(ca_.InitCA("acme"));
    for (const char* name : {"a", "b", "c"}) {
      nodes_.push_back(std::make_unique<Node>(name));
      issuePeer(ca_, nodes_.back()->Secret());
      nodes_.back()->Start(bin_->BinDir());
    }

    // Holds its answer past the 5 s limit (until released at the end).
    slow_.engine.GET("/api/v1/agent/mail-queue/local", [this](http::Request&) {
      for (int i = 0; i < 160 && !release_; ++i) std::this_thread::sleep_for(50ms);
      return http::Response::JSON(200, R"({"entries":null,"node_id":"local"})");
    });
    slow_.Start(ca_);
    failing_.engine.GET("/api/v1/agent/mail-queue/local", [](http::Request&) {
      return http::Response::Text(500, std::string(200, 'x') + std::string(100, 'y'));
    });
    failing_.Start(ca_);

    std::string list;
    auto entry = [&](const std::string& id, const std::string& apiURL, const std::string& agentURL) {
      if (!list.empty()) list += ",";
      list += R"({"id":")" + id + R"(","fqdn":")" + id + R"(.test","api_url":")" + apiURL + R"(","agent_url":")" +
              agentURL + R"(","role":"replica","joined_at":"2026-01-01T00:00:00Z","last_seen":"2026-01-01T00:00:00Z"})";
    };
    entry("n-a", nodes_[0]->api->URL(""), nodes_[0]->AgentURL());
    entry("n-slow", "http://127.0.0.1:1", slow_.URL());
    entry("n-b", nodes_[1]->api->URL(""), nodes_[1]->AgentURL());
    entry("n-failing", "http://127.0.0.1:1", failing_.URL());
    entry("n-c", nodes_[2]->api->URL(""), nodes_[2]->AgentURL());
    for (auto& n : nodes_) {
      std::filesystem::create_directories(n->var.Path());
      WriteFile(n->var / "cluster.json", R"({"local_node_id":"","nodes":[)" + list + R"(],"tokens":null})");
    }
    for (auto& n : nodes_) ASSERT_TRUE(n->WaitReady()) << n->api->Proc().Stderr();
  }
  void TearDown() override {
    release_ = true;
    nodes_.clear();
    bin_.reset();
    if (oldTmp_) ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  std::optional<std::string> oldTmp_;
  std::optional<StandIns> bin_;
  TempDir caDir_{"orvane-agent-ca3"};
  clustertls::Store ca_{caDir_ / "ca"};
  std::vector<std::unique_ptr<Node>> nodes_;
  std::atomic<bool> release_{false};
  FakePeer slow_, failing_;
};

TEST_F(ThreeNodeCluster, FanOutListsEveryPeerWithinTheLimit) {
  auto cookie = nodes_[1]->api->SetupAndSignIn();
  ASSERT_TRUE(cookie) << cookie.error().Text();
  // Every agent listener answers before the fan-out.
  auto client = http::Client({.TLS = *nodes_[1]->Secret().ClientTLSConfig(), .Timeout = 10s});
  for (auto& n : nodes_) {
    Result<http::ClientResponse> h = Fail(Error("not called"));
    for (int i = 0; i < 50; ++i) {
      h = client.Do(Context::Background(), {.URL = n->AgentURL() + "/healthz"});
      if (h) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(h) << h.error().Text();
  }

  // The rolling-upgrade record of a fresh process.
  auto st = nodes_[1]->api->Do("GET", "/api/v1/system/rolling-upgrade/status", "", *cookie);
  EXPECT_EQ(st.Status, 200);
  EXPECT_EQ(st.Body, R"({"phase":"idle","nodes":null})");

  auto res = nodes_[1]->api->Do("GET", "/api/v1/cluster/mail-queue", "", *cookie);
  ASSERT_EQ(res.Status, 200) << res.Body;
  auto v = json::Parse(res.Body);
  ASSERT_TRUE(v) << res.Body;
  const auto& peers = v->Find("peers")->Items();
  ASSERT_EQ(peers.size(), 5u) << res.Body;

  const Strings ids{"n-a", "n-slow", "n-b", "n-failing", "n-c"};
  for (size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(peers[i].Find("node_id")->AsString(), ids[i]);
  // The three real nodes, each through its agent listener.
  for (size_t i : {0u, 2u, 4u}) {
    const Node& n = *nodes_[i / 2];
    EXPECT_EQ(peers[i].Find("api_url")->AsString(), n.AgentURL());
    EXPECT_FALSE(peers[i].Find("error")) << res.Body;
    ASSERT_TRUE(peers[i].Find("body")) << res.Body;
    EXPECT_EQ(peers[i].Find("body")->Encode(),
              R"({"entries":[{"queue_id":"Q)" + n.name + R"(","size_bytes":42,"received_at":"Wed Mar 4 05:06:07","sender":"root@)" +
                  n.name + R"(.test"}],"node_id":"local"})");
    // Not held up by the slow peer.
    EXPECT_LT(peers[i].Find("duration_ms")->AsInt64().value_or(-1), 5000) << res.Body;
  }
  // The slow peer is cut off at the 5 s limit, well before it would answer.
  EXPECT_EQ(peers[1].Find("api_url")->AsString(), slow_.URL());
  EXPECT_FALSE(peers[1].Find("body"));
  ASSERT_TRUE(peers[1].Find("error")) << res.Body;
  EXPECT_NE(peers[1].Find("error")->AsString().find("context deadline exceeded"), std::string::npos) << res.Body;
  EXPECT_GE(peers[1].Find("duration_ms")->AsInt64().value_or(-1), 5000) << res.Body;
  EXPECT_LT(peers[1].Find("duration_ms")->AsInt64().value_or(-1), 7500) << res.Body;
  // The failing peer: its status and the first 200 bytes of its body.
  EXPECT_FALSE(peers[3].Find("body"));
  ASSERT_TRUE(peers[3].Find("error")) << res.Body;
  EXPECT_EQ(peers[3].Find("error")->AsString(),
            "peer " + failing_.URL() + " returned HTTP 500: " + std::string(200, 'x') + "...");
  release_ = true;
}

// With peers registered but no peer certificate there is no way to reach
// them for an upgrade: the start is refused and nothing runs.
TEST(AgentClusterWithoutMTLS, RollingUpgradeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount namespaces";
  const char* old = std::getenv("TMPDIR");
  std::optional<std::string> oldTmp = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", "/var/tmp", 1);
  {
    StandIns bin;
    bin.Add("systemd-run");
    Node a("a"), b("b");
    a.Start(bin.BinDir());
    b.Start(bin.BinDir());
    WriteFile(a.var / "cluster.json", registry(a, b));
    ASSERT_TRUE(a.api->WaitReady()) << a.api->Proc().Stderr();
    auto cookie = a.api->SetupAndSignIn();
    ASSERT_TRUE(cookie) << cookie.error().Text();
    auto res = a.api->Do("POST", "/api/v1/system/rolling-upgrade", "", *cookie);
    EXPECT_EQ(res.Status, 409) << res.Body;
    EXPECT_EQ(res.Body, "{\"error\":\"cluster mTLS not configured \xe2\x80\x94 cannot reach remote peers; set up cluster "
                        "certificates first\"}");
    res = a.api->Do("GET", "/api/v1/system/rolling-upgrade/status", "", *cookie);
    EXPECT_EQ(res.Body, R"({"phase":"idle","nodes":null})");
    EXPECT_TRUE(bin.CallsTo("systemd-run").empty());
  }
  if (oldTmp) ::setenv("TMPDIR", oldTmp->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// A rolling upgrade driven from a node outside the list it upgrades: each
// peer's upgrade job really takes its orvane-api down (the test stops it when
// the job's marker appears and starts it again on the same ports); the runner
// sees each one go and come back before it moves to the next.
TEST(AgentClusterRollingUpgrade, EveryPeerRestartsInTurn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount namespaces";
  const char* old = std::getenv("TMPDIR");
  std::optional<std::string> oldTmp = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", "/var/tmp", 1);
  {
    TempDir caDir{"orvane-agent-ca-roll"};
    clustertls::Store ca{caDir / "ca"};
    ASSERT_TRUE(ca.InitCA("acme"));
    StandIns bin;
    // Runs inside the node's namespace: the marker lands in its own folder.
    bin.Add("systemd-run", {.Script = "touch /var/lib/orvane/upgrade-started"});
    Node a("a"), b("b"), c("c");
    for (Node* n : {&a, &b, &c}) {
      issuePeer(ca, n->Secret());
      n->Start(bin.BinDir());
    }
    // The coordinator lists the two replicas only, out of host-name order.
    std::string list;
    for (const Node* n : {&b, &a}) {
      if (!list.empty()) list += ",";
      list += R"({"id":"n-)" + n->name + R"(","fqdn":")" + n->name + R"(.test","api_url":")" + n->api->URL("") +
              R"(","agent_url":")" + n->AgentURL() +
              R"(","role":"replica","joined_at":"2026-01-01T00:00:00Z","last_seen":"2026-01-01T00:00:00Z"})";
    }
    WriteFile(c.var / "cluster.json", R"({"local_node_id":"","nodes":[)" + list + R"(],"tokens":null})");
    for (Node* n : {&a, &b, &c}) ASSERT_TRUE(n->WaitReady()) << n->api->Proc().Stderr();
    auto client = http::Client({.TLS = *c.Secret().ClientTLSConfig(), .Timeout = 10s});
    for (Node* n : {&a, &b}) {
      Result<http::ClientResponse> h = Fail(Error("not called"));
      for (int i = 0; i < 50 && !h; ++i) {
        h = client.Do(Context::Background(), {.URL = n->AgentURL() + "/healthz"});
        if (!h) std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(h) << h.error().Text();
    }
    auto cookie = c.api->SetupAndSignIn();
    ASSERT_TRUE(cookie) << cookie.error().Text();
    auto status = [&] { return c.api->Do("GET", "/api/v1/system/rolling-upgrade/status", "", *cookie).Body; };
    auto nodes = [](const std::string& stateA, const std::string& stateB) {
      return R"([{"node_id":"n-a","fqdn":"a.test","is_local":false,"state":")" + stateA +
             R"("},{"node_id":"n-b","fqdn":"b.test","is_local":false,"state":")" + stateB + R"("}])";
    };

    auto res = c.api->Do("POST", "/api/v1/system/rolling-upgrade", "", *cookie);
    ASSERT_EQ(res.Status, 202) << res.Body;

    // Replicas by host name: a, then b. The runner's first health poll comes
    // one interval (8 s) after the upgrade call and must find the node down;
    // the next one, an interval later, must find it back.
    const std::vector<std::pair<Node*, Node*>> turns{{&a, &b}, {&b, &a}};
    for (size_t t = 0; t < turns.size(); ++t) {
      auto [n, other] = turns[t];
      const auto marker = n->var / "upgrade-started";
      bool started = false;
      for (int i = 0; i < 400 && !started; ++i) {
        started = std::filesystem::exists(marker);
        if (!started) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(started) << "no upgrade on node " << n->name << ": " << status();
      const auto downAt = std::chrono::steady_clock::now();
      EXPECT_EQ(std::filesystem::exists(other->var / "upgrade-started"), t == 1) << "node " << n->name;
      ASSERT_TRUE(n->Stop()) << "node " << n->name;

      std::string body;
      for (int i = 0; i < 50; ++i) {
        body = status();
        if (body.find("waiting_for_restart") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
      }
      auto v = json::Parse(body);
      ASSERT_TRUE(v) << body;
      EXPECT_EQ(v->Find("phase")->AsString(), "running") << body;
      EXPECT_EQ(v->Find("nodes")->Encode(), t == 0 ? nodes("waiting_for_restart", "pending")
                                                    : nodes("done", "waiting_for_restart"))
          << body;

      std::this_thread::sleep_until(downAt + 9s);
      n->Start(bin.BinDir());
      ASSERT_TRUE(n->WaitReady()) << n->api->Proc().Stderr();
      EXPECT_EQ(n->api->Port(), n->apiPort);
    }

    std::string body;
    for (int i = 0; i < 150; ++i) {
      body = status();
      if (body.find(R"("phase":"running")") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    auto v = json::Parse(body);
    ASSERT_TRUE(v) << body;
    EXPECT_EQ(v->Find("phase")->AsString(), "done") << body;
    EXPECT_EQ(v->Find("nodes")->Encode(), nodes("done", "done")) << body;
    EXPECT_TRUE(v->Find("done_at")) << body;
    EXPECT_FALSE(v->Find("error")) << body;
    auto calls = bin.CallsTo("systemd-run");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Getenv("ORVANE_TEST_NODE"), "a");
    EXPECT_EQ(calls[1].Getenv("ORVANE_TEST_NODE"), "b");
  }
  if (oldTmp) ::setenv("TMPDIR", oldTmp->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace orvane::testing
