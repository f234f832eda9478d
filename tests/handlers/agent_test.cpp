// The agent engine: its routes, and its only access control, the mutual TLS
// handshake with a certificate of the cluster's authority.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/handlers/agent.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/tls.hpp"
#include "internal/services/clustertls/clustertls.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using testing::ReadFile;
using testing::StandIns;
using testing::TempDir;

// Makes Dir hold a peer certificate for "localhost" signed by ca.
void issuePeer(const clustertls::Store& ca, const clustertls::Store& node) {
  // "localhost" is both the common name and the only DNS name, which matches the host of the URL
  // the handshake test dials.
  auto kc = clustertls::NewPeerKeyAndCSR("localhost", {"localhost"});
  ASSERT_TRUE(kc) << kc.error().Text();
  // The signer ca and the store node may be the same (issuePeer(a, a)) or different; node then
  // needs only its own directory to receive the key and certificate.
  auto cert = ca.SignCSR(kc->CSRPEM);
  ASSERT_TRUE(cert) << cert.error().Text();
  // A failed ASSERT here only returns from this helper, so the calling test carries on and fails
  // later when it uses the material.
  ASSERT_TRUE(node.WriteOwnPeerMaterial(kc->KeyPEM, *cert));
}

// Members initialise in declaration order, so dir must come first: files and engine both build
// paths under it. The engine gets a cluster store under dir/var, the node id "local" and
// dir/quarantine.
struct AgentEnv {
  TempDir dir{"orvane-agent"};
  apt::Files files{.Script = dir / "orvane-upgrade.sh", .AutoUpdate = dir / "auto"};
  std::unique_ptr<http::Engine> engine =
      AgentEngine(std::make_shared<cluster::Store>(dir / "var"), "local", dir / "quarantine", files);

  // serve calls the engine in process with no socket. withCert attaches a peer certificate as a
  // finished handshake would; an empty PEM is enough for every route, so the engine checks only
  // that a certificate is present.
  http::Response serve(std::string method, std::string target, bool withCert = true) {
    http::Request req(std::move(method), std::move(target));
    if (withCert) req.SetPeerCert(http::PeerCertificate{.SubjectCN = "node-b", .DNSNames = {"node-b"}, .PEM = ""});
    return engine->Serve(req);
  }
};

// Sorting makes the check independent of registration order, and the exact comparison fails on any
// added or removed route.
TEST(AgentEngine, ExactlyItsRoutes) {
  AgentEnv env;
  Strings routes;
  for (const auto& r : env.engine->Routes()) routes.push_back(r.Method + " " + r.Pattern);
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes, (Strings{"GET /api/v1/agent/logs/local", "GET /api/v1/agent/mail-queue/local",
                             "GET /api/v1/agent/quarantine/:id/blob/local", "GET /healthz",
                             "POST /api/v1/agent/upgrade"}));
}

TEST(AgentEngine, Routes) {
  StandIns bin;
  // Traced through the expected body: the "*" after the queue id is dropped, giving "A1". "10"
  // becomes size_bytes 10, the double blank in the date collapses to "Mon Jan 1 00:00:00", and the
  // address becomes the sender.
  bin.Add("postqueue", {.Stdout = "A1* 10 Mon Jan  1 00:00:00 a@example.com\n"});
  bin.Add("journalctl", {.Stdout = "{\"MESSAGE\":\"m\"}\n"});
  bin.Add("systemctl");
  bin.Add("systemd-run");
  AgentEnv env;
  auto res = env.serve("GET", "/healthz");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"role":"agent","status":"ok"})");
  EXPECT_EQ(env.serve("GET", "/api/v1/agent/mail-queue/local").Body,
            R"({"entries":[{"queue_id":"A1","size_bytes":10,"received_at":"Mon Jan 1 00:00:00","sender":"a@example.com"}],"node_id":"local"})");
  EXPECT_EQ(env.serve("GET", "/api/v1/agent/logs/local?tail=1000").Body, R"({"lines":[{"MESSAGE":"m"}],"node_id":"local"})");
  // The tail query value reaches journalctl unchanged as its fourth argument (index 3).
  EXPECT_EQ(bin.CallsTo("journalctl").at(0).Args.at(3), "1000");

  // The blob route serves the file named by the 64-character id plus ".eml" by path (FilePath)
  // rather than in the body, and it tags the answer with the node id.
  std::filesystem::create_directories(env.dir / "quarantine");
  testing::WriteFile(env.dir / ("quarantine/" + std::string(64, 'f') + ".eml"), "Subject: x\r\n\r\nbody\r\n");
  res = env.serve("GET", "/api/v1/agent/quarantine/" + std::string(64, 'f') + "/blob/local");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.FilePath, env.dir / ("quarantine/" + std::string(64, 'f') + ".eml"));
  EXPECT_EQ(res.Header.Get("X-Orvane-Node-Id"), "local");
  // An id that is not of the expected form, here "a.b", gets 400.
  EXPECT_EQ(env.serve("GET", "/api/v1/agent/quarantine/a.b/blob/local").Status, 400);

  // The upgrade answers 202 at once; systemd-run runs only when AfterSend is called, after the
  // answer has gone out, so the client gets its reply before the restart.
  res = env.serve("POST", "/api/v1/agent/upgrade");
  EXPECT_EQ(res.Status, 202);
  EXPECT_EQ(res.Body,
            R"({"message":"Upgrade started detached via systemd-run. The API will restart itself automatically.","status":"upgrading"})");
  EXPECT_TRUE(bin.CallsTo("systemd-run").empty());
  ASSERT_TRUE(res.AfterSend);
  res.AfterSend();
  EXPECT_EQ(bin.CallsTo("systemd-run").size(), 1u);
  // AfterSend also writes the upgrade script to files.Script, byte for byte equal to
  // apt::kUpgradeScript.
  EXPECT_EQ(ReadFile(env.files.Script), apt::kUpgradeScript);
}

// Every path, even the unknown "/nope", gets 403 rather than 404, so the certificate check runs
// before routing.
TEST(AgentEngine, RefusesRequestsWithoutAVerifiedClientCertificate) {
  StandIns bin;
  bin.Add("postqueue");
  AgentEnv env;
  for (auto [m, p] : {std::pair{"GET", "/healthz"}, {"GET", "/api/v1/agent/mail-queue/local"},
                      {"POST", "/api/v1/agent/upgrade"}, {"GET", "/nope"}}) {
    auto res = env.serve(m, p, /*withCert=*/false);
    EXPECT_EQ(res.Status, 403) << p;
    EXPECT_EQ(res.Body, R"({"error":"client certificate required"})");
  }
  EXPECT_TRUE(bin.Calls().empty());
}

// The engine behind the listener as orvane-api builds it: a cluster peer is
// served, anyone else fails in the handshake.
TEST(AgentEngine, OnlyClusterPeersGetThroughTheHandshake) {
  // a is the server's authority and identity. b holds only a copy of a's authority certificate
  // plus a peer certificate signed by a. rogue has its own authority and its own peer certificate.
  TempDir dir("orvane-agent-tls");
  clustertls::Store a{dir / "a"}, b{dir / "b"}, rogue{dir / "rogue"};
  ASSERT_TRUE(a.InitCA("acme"));
  ASSERT_TRUE(rogue.InitCA("rogue"));
  issuePeer(a, a);
  std::filesystem::create_directories(b.Dir);
  std::filesystem::copy_file(a.Path(clustertls::kCACertFile), b.Path(clustertls::kCACertFile));
  issuePeer(a, b);
  issuePeer(rogue, rogue);

  auto serverTLS = a.ServerTLSConfig();
  ASSERT_TRUE(serverTLS) << serverTLS.error().Text();
  AgentEnv env;
  // Port 0 lets the system pick a free port; Addr() reports the real one after Listen, and the
  // port is cut out after the last ':'.
  http::Server srv(*env.engine, {.Addr = "127.0.0.1:0", .TLS = *serverTLS, .Workers = 2});
  ASSERT_TRUE(srv.Listen());
  // Serve blocks, so it runs on its own thread until Shutdown at the end makes it return.
  std::thread serving([&] { (void)srv.Serve(); });
  const std::string url = "https://localhost:" + srv.Addr().substr(srv.Addr().rfind(':') + 1) + "/healthz";
  auto get = [&](std::shared_ptr<http::TLSConfig> tls) {
    return http::Client({.TLS = std::move(tls), .Timeout = 10s}).Do(Context::Background(), {.URL = url});
  };

  auto peer = b.ClientTLSConfig();
  ASSERT_TRUE(peer);
  auto ok = get(*peer);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->Body, R"({"role":"agent","status":"ok"})");

  // No client certificate, though trusting the cluster's authority.
  auto noCert = http::TLSConfig::Client({.CAPEM = ReadFile(a.Path(clustertls::kCACertFile)), .MinTLS13 = true});
  ASSERT_TRUE(noCert);
  auto r = get(*noCert);
  // The error text holds "tls: ", so the failure is in the handshake itself, not an HTTP status.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("tls: "), std::string::npos) << r.error().Text();

  // A certificate from another authority.
  auto other = http::TLSConfig::Client({.CAPEM = ReadFile(a.Path(clustertls::kCACertFile)),
                                        .CertPEM = ReadFile(rogue.Path(clustertls::kPeerCertFile)),
                                        .KeyPEM = ReadFile(rogue.Path(clustertls::kPeerKeyFile)),
                                        .MinTLS13 = true});
  ASSERT_TRUE(other);
  // The rogue certificate is valid under its own authority, but the server trusts only a's, so the
  // handshake fails.
  r = get(*other);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("tls: "), std::string::npos) << r.error().Text();

  (void)srv.Shutdown(Context::WithTimeout(Context::Background(), 5s));
  // The thread must be joined before it is destroyed; destroying a joinable std::thread calls
  // std::terminate.
  serving.join();
}

}  // namespace
}  // namespace orvane::handlers
