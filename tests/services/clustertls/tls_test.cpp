// Mutual TLS between nodes built from the cluster material: our server and
// our client in separate processes, and each against the openssl tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/platform/http/client.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/tls.hpp"
#include "internal/services/clustertls/clustertls.hpp"
#include "tests/services/clustertls/process.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::clustertls {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
using orvane::testing::ReadFile;
using orvane::testing::TempDir;
using testing::Child;
using testing::OpenSSL;

// The peer processes are this program run again with a filter that selects
// one of the DISABLED_ tests below; these variables tell them what to do.
constexpr const char* kPeerDir = "ORVANE_CLUSTERTLS_PEER_DIR";
// Read only by the DISABLED_Client peer, as the URL it fetches; the server peer needs nothing but
// the secret directory.
constexpr const char* kPeerURL = "ORVANE_CLUSTERTLS_PEER_URL";

// Answers with the common name of the verified client certificate.
void addRoutes(http::Engine& e) {
  // Tests compare the exact body, so an empty "peer" value means no verified client certificate
  // reached the handler, and "tls":false would mean a plain connection.
  e.GET("/healthz", [](http::Request& r) {
    std::string cn = r.PeerCert() ? r.PeerCert()->SubjectCN : "";
    return http::Response::JSON(200, "{\"peer\":\"" + cn + "\",\"tls\":" + (r.TLS() ? "true" : "false") + "}");
  });
}

// A new Client is built for every call, so no connection or TLS session carries over from one case
// to the next; the 20 s timeout bounds each attempt.
Result<http::ClientResponse> get(std::shared_ptr<http::TLSConfig> tls, const std::string& url) {
  http::Client c({.TLS = std::move(tls), .Timeout = 20s});
  return c.Do(Context::Background(), {.URL = url});
}

// The agent listener of one node, in a process of its own.
TEST(ClusterTLSPeer, DISABLED_Server) {
  const char* dir = std::getenv(kPeerDir);
  // The filter flags alone would start this peer, so without the directory variable it skips
  // instead of serving with no material.
  if (!dir) GTEST_SKIP() << "runs only as a peer process";
  http::Engine engine;
  addRoutes(engine);
  auto tls = Store{dir}.ServerTLSConfig();
  ASSERT_TRUE(tls) << tls.error().Text();
  // Port 0 lets the kernel pick a free port; the bound address is printed as "LISTEN host:port",
  // the line the parent waits for with WaitForLine("LISTEN ").
  http::Server srv(engine, {.Addr = "127.0.0.1:0", .TLS = *tls, .Workers = 2});
  auto st = srv.Listen();
  ASSERT_TRUE(st) << st.error().Text();
  std::printf("LISTEN %s\n", srv.Addr().c_str());
  // Stdout is a pipe here and so block-buffered; without the flush the parent would not see the
  // LISTEN line and would wait until its own bound runs out.
  std::fflush(stdout);
  // Serve runs on its own thread so this one can watch the parent; the lambda captures srv by
  // reference, hence the join before the test body returns.
  std::thread serve([&] { (void)srv.Serve(); });
  // Ended by the test process with SIGTERM; stops by itself if orphaned.
  pid_t parent = ::getppid();
  // At most 1200 steps of 100 ms, about two minutes; the loop also ends as soon as the parent pid
  // changes, which happens when the test process has died and this peer was re-parented.
  for (int i = 0; i < 1200 && ::getppid() == parent; ++i) std::this_thread::sleep_for(100ms);
  (void)srv.Shutdown(Context::WithTimeout(Context::Background(), 5s));
  serve.join();
}

// The fan-out client of one node, in a process of its own.
TEST(ClusterTLSPeer, DISABLED_Client) {
  const char* dir = std::getenv(kPeerDir);
  const char* url = std::getenv(kPeerURL);
  if (!dir || !url) GTEST_SKIP() << "runs only as a peer process";
  auto tls = Store{dir}.ClientTLSConfig();
  ASSERT_TRUE(tls) << tls.error().Text();
  // The parent matches a whole RESULT line, so the status and body, or the failure text, go to
  // stdout on a single line.
  auto r = get(*tls, url);
  if (r) std::printf("RESULT %d %s\n", r->Status, r->Body.c_str());
  else std::printf("RESULT error %s\n", r.error().Text().c_str());
  std::fflush(stdout);
}

std::vector<std::string> peerArgs(const char* which) {
  // /proc/self/exe re-executes this very test binary on Linux; the filter picks exactly one
  // DISABLED_ peer test and the extra flag lets a disabled test run at all.
  return {"/proc/self/exe", std::string("--gtest_filter=ClusterTLSPeer.DISABLED_") + which,
          "--gtest_also_run_disabled_tests"};
}

// Three nodes' secret directories: A and B hold peer material from the
// cluster's authority (only A holds its key), R from an unrelated one.
class ClusterMTLS : public ::testing::Test {
 protected:
  // Runs once per suite, so all tests share one set of keys and certificates; an ASSERT here
  // returns from this function only.
  static void SetUpTestSuite() {
    // Heap-allocated so the directory lives from suite setup until TearDownTestSuite rather than
    // to the end of this function.
    dirs_ = new TempDir("orvane-clustertls-mtls");
    a_ = Store{*dirs_ / "a"};
    b_ = Store{*dirs_ / "b"};
    r_ = Store{*dirs_ / "r"};
    ASSERT_TRUE(a_.InitCA("acme"));
    ASSERT_TRUE(r_.InitCA("rogue"));
    makePeer(a_, a_, "node-a.test");
    // B gets no authority of its own, so its directory is made here before the authority
    // certificate is copied in; copy_file does not create parent directories.
    std::filesystem::create_directories(b_.Dir);
    std::filesystem::copy_file(a_.Path(kCACertFile), b_.Path(kCACertFile));
    // Signed by A's authority but written into B's directory, so B can prove membership without
    // holding the authority key.
    makePeer(a_, b_, "node-b.test");
    makePeer(r_, r_, "node-r.test");
  }
  static void TearDownTestSuite() {
    delete dirs_;
    dirs_ = nullptr;
  }
  static void makePeer(const Store& ca, const Store& node, const std::string& fqdn) {
    auto kc = NewPeerKeyAndCSR(fqdn, {fqdn, "localhost"});
    ASSERT_TRUE(kc) << kc.error().Text();
    auto cert = ca.SignCSR(kc->CSRPEM);
    ASSERT_TRUE(cert) << cert.error().Text();
    ASSERT_TRUE(node.WriteOwnPeerMaterial(kc->KeyPEM, *cert));
  }

  std::shared_ptr<http::TLSConfig> clientOf(const Store& s) {
    auto c = s.ClientTLSConfig();
    EXPECT_TRUE(c) << c.error().Text();
    // On failure a non-fatal error is recorded and nullptr returned, so the test goes on and its
    // later checks report the consequences.
    return c ? *c : nullptr;
  }
  // A client trusting the cluster's authority but holding other material.
  std::shared_ptr<http::TLSConfig> trustingClient(const Store* certFrom) {
    // Always trusts A's authority, so only the client side of the handshake varies: no certificate
    // when certFrom is null, otherwise that store's peer certificate and key.
    http::TLSClientOptions o{.CAPEM = ReadFile(a_.Path(kCACertFile)), .MinTLS13 = true};
    if (certFrom) {
      o.CertPEM = ReadFile(certFrom->Path(kPeerCertFile));
      o.KeyPEM = ReadFile(certFrom->Path(kPeerKeyFile));
    }
    auto c = http::TLSConfig::Client(o);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  // An s_client exchange with a server; answers its whole output.
  testing::Run sClient(const std::string& addr, std::vector<std::string> extra) {
    // -verify_return_error makes s_client abort when the server certificate or the name
    // "localhost" does not verify, and -ign_eof keeps it reading the reply after stdin ends.
    std::vector<std::string> args = {"s_client", "-connect", addr, "-servername", "localhost",
                                     "-verify_hostname", "localhost", "-verify_return_error",
                                     "-CAfile", a_.Path(kCACertFile), "-ign_eof"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Connection: close makes the server end the connection after one response, which lets
    // s_client exit.
    return OpenSSL(args, "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  }

  static TempDir* dirs_;
  static Store a_, b_, r_;
};
TempDir* ClusterMTLS::dirs_ = nullptr;
Store ClusterMTLS::a_, ClusterMTLS::b_, ClusterMTLS::r_;

// Runs an agent listener inside the test process on a background thread; if no server config can
// be built, srv_ stays null, no thread starts and Addr() is empty, which each test checks first.
class AgentHere {
 public:
  explicit AgentHere(const Store& s) {
    addRoutes(engine_);
    auto tls = s.ServerTLSConfig();
    EXPECT_TRUE(tls) << tls.error().Text();
    if (!tls) return;
    srv_ = std::make_unique<http::Server>(engine_, http::ServerOptions{.Addr = "127.0.0.1:0", .TLS = *tls, .Workers = 2});
    auto st = srv_->Listen();
    EXPECT_TRUE(st) << st.error().Text();
    thread_ = std::thread([this] { (void)srv_->Serve(); });
  }
  ~AgentHere() {
    // No thread means the constructor returned early, so there is no server to shut down.
    if (!thread_.joinable()) return;
    (void)srv_->Shutdown(Context::WithTimeout(Context::Background(), 5s));
    // A std::thread still joinable at destruction would terminate the process, so the join must
    // come after Shutdown.
    thread_.join();
  }
  std::string Addr() const { return srv_ ? srv_->Addr() : ""; }
  std::string Port() const { return Addr().substr(Addr().rfind(':') + 1); }

 private:
  // Declared before srv_ so it is destroyed after the server that was built from it.
  http::Engine engine_;
  std::unique_ptr<http::Server> srv_;
  std::thread thread_;
};

TEST_F(ClusterMTLS, OurClientInAnotherProcessReachesOurServer) {
  AgentHere agent(a_);
  ASSERT_FALSE(agent.Addr().empty());
  auto ctx = Context::WithTimeout(Context::Background(), 60s);
  // Waits for the whole child run; the child connects with B's material to "localhost" so the
  // server name check passes.
  auto run = platform::exec::Run(
      ctx, {.Path = "/proc/self/exe",
            .Args = {"--gtest_filter=ClusterTLSPeer.DISABLED_Client", "--gtest_also_run_disabled_tests"},
            .Env = {std::string(kPeerDir) + "=" + b_.Dir,
                    std::string(kPeerURL) + "=https://localhost:" + agent.Port() + "/healthz"}});
  ASSERT_TRUE(run) << run.error().Text() << "\n" << run.error().Out().Stdout;
  // One line proves three things: status 200, the server saw B's certificate, and the request came
  // over TLS.
  EXPECT_NE(run->Stdout.find("RESULT 200 {\"peer\":\"node-b.test\",\"tls\":true}"), std::string::npos)
      << run->Stdout;
}

TEST_F(ClusterMTLS, OurServerInAnotherProcessAcceptsOnlyClusterClients) {
  // The Child destructor sends SIGTERM to this peer and reaps it when the test ends, including
  // after a failed ASSERT.
  Child peer(peerArgs("Server"), {std::string(kPeerDir) + "=" + a_.Dir});
  ASSERT_TRUE(peer.Started());
  auto addr = peer.WaitForLine("LISTEN ");
  ASSERT_TRUE(addr) << peer.Seen();
  std::string port = addr->substr(addr->rfind(':') + 1);
  std::string url = "https://localhost:" + port + "/healthz";

  auto good = get(clientOf(b_), url);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->Status, 200);
  EXPECT_EQ(good->Body, "{\"peer\":\"node-b.test\",\"tls\":true}");

  // No client certificate, or one from another authority: no answer.
  auto none = get(trustingClient(nullptr), url);
  // The refusal happens in the handshake, so only the presence of "tls" in the error text is
  // checked, not a particular message.
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("tls"), std::string::npos) << none.error().Text();
  auto rogue = get(trustingClient(&r_), url);
  ASSERT_FALSE(rogue);
  EXPECT_NE(rogue.error().Text().find("tls"), std::string::npos) << rogue.error().Text();

  // The client checks the server too: its authority and its name.
  auto untrusted = get(clientOf(r_), url);
  // R's client trusts only R's authority, so A's server certificate is rejected on the client
  // side.
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("x509: certificate signed by unknown authority"), std::string::npos)
      << untrusted.error().Text();
  // Same good material, but the host is the raw IP from the LISTEN line, which is not among the
  // certificate's names.
  auto byAddress = get(clientOf(b_), "https://" + *addr + "/healthz");
  ASSERT_FALSE(byAddress);
  EXPECT_NE(byAddress.error().Text().find("x509: certificate is valid for node-a.test, localhost, not 127.0.0.1"),
            std::string::npos)
      << byAddress.error().Text();
}

TEST_F(ClusterMTLS, OpenSSLClientAgainstOurServer) {
  AgentHere agent(a_);
  ASSERT_FALSE(agent.Addr().empty());
  std::string crt = b_.Path(kPeerCertFile), key = b_.Path(kPeerKeyFile);

  auto good = sClient(agent.Addr(), {"-cert", crt, "-key", key});
  EXPECT_NE(good.Out.find("HTTP/1.1 200"), std::string::npos) << good.Out;
  EXPECT_NE(good.Out.find("{\"peer\":\"node-b.test\",\"tls\":true}"), std::string::npos) << good.Out;
  // Confirms that s_client reports TLS 1.3 as the negotiated protocol.
  EXPECT_NE(good.Out.find("TLSv1.3"), std::string::npos) << good.Out;

  auto none = sClient(agent.Addr(), {});
  EXPECT_EQ(none.Out.find("HTTP/1.1 200"), std::string::npos) << none.Out;
  // Without a client certificate the handshake is refused with a certificate-required alert and no
  // response arrives.
  EXPECT_NE(none.Out.find("certificate required"), std::string::npos) << none.Out;

  auto rogue = sClient(agent.Addr(), {"-cert", r_.Path(kPeerCertFile), "-key", r_.Path(kPeerKeyFile)});
  EXPECT_EQ(rogue.Out.find("HTTP/1.1 200"), std::string::npos) << rogue.Out;

  // Forcing TLS 1.2 must fail the handshake: a non-zero exit and no response.
  auto old = sClient(agent.Addr(), {"-cert", crt, "-key", key, "-tls1_2"});
  EXPECT_NE(old.ExitCode, 0) << old.Out;
  EXPECT_EQ(old.Out.find("HTTP/1.1 200"), std::string::npos) << old.Out;
}

TEST_F(ClusterMTLS, OurClientAgainstOpenSSLServer) {
  // -www answers with a status page that includes the negotiated protocol and the client
  // certificate; -Verify 1 demands a client certificate; -naccept 1 ends the server after one
  // connection; it prints "ACCEPT host:port" for WaitForLine.
  auto serve = [&](const std::string& version) {
    return std::make_unique<Child>(
        std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-naccept", "1",
                                 "-cert", a_.Path(kPeerCertFile), "-key", a_.Path(kPeerKeyFile), "-CAfile",
                                 a_.Path(kCACertFile), "-Verify", "1", "-verify_return_error", version},
        std::vector<std::string>{});
  };
  {
    // Each block ends with the Child destructor stopping its s_server before the next one starts.
    auto srv = serve("-tls1_3");
    auto addr = srv->WaitForLine("ACCEPT ");
    ASSERT_TRUE(addr) << srv->Seen();
    auto r = get(clientOf(b_), "https://localhost:" + addr->substr(addr->rfind(':') + 1) + "/");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status, 200);
    EXPECT_NE(r->Body.find("TLSv1.3"), std::string::npos) << r->Body;
    EXPECT_NE(r->Body.find("node-b.test"), std::string::npos) << r->Body;  // it saw our certificate
  }
  {
    auto srv = serve("-tls1_2");
    auto addr = srv->WaitForLine("ACCEPT ");
    ASSERT_TRUE(addr) << srv->Seen();
    auto r = get(clientOf(b_), "https://localhost:" + addr->substr(addr->rfind(':') + 1) + "/");
    // Here the refusal comes from our client, which must not settle for a TLS 1.2 server.
    EXPECT_FALSE(r) << "a TLS 1.2 server must be refused";
  }
}

// Files are added one at a time; both configs report the first missing one, in the order peer
// certificate, peer key, authority certificate.
TEST_F(ClusterMTLS, ConfigsNeedThePeerFilesAndTheAuthority) {
  TempDir dir("orvane-clustertls-cfg");
  Store s{dir.Path()};
  std::string missing = "open " + s.Path(kPeerCertFile) + ": no such file or directory";
  EXPECT_EQ(s.ServerTLSConfig().error().Text(), missing);
  EXPECT_EQ(s.ClientTLSConfig().error().Text(), missing);

  std::filesystem::copy_file(b_.Path(kPeerCertFile), s.Path(kPeerCertFile));
  missing = "open " + s.Path(kPeerKeyFile) + ": no such file or directory";
  EXPECT_EQ(s.ServerTLSConfig().error().Text(), missing);
  EXPECT_EQ(s.ClientTLSConfig().error().Text(), missing);

  std::filesystem::copy_file(b_.Path(kPeerKeyFile), s.Path(kPeerKeyFile));
  missing = "open " + s.Path(kCACertFile) + ": no such file or directory";
  EXPECT_EQ(s.ServerTLSConfig().error().Text(), missing);
  EXPECT_EQ(s.ClientTLSConfig().error().Text(), missing);

  // An authority file that exists but holds no certificate fails later, when the pool is built.
  orvane::testing::WriteFile(s.Path(kCACertFile), "nothing here");
  EXPECT_EQ(s.ServerTLSConfig().error().Text(), "failed to add CA to pool");
  EXPECT_EQ(s.ClientTLSConfig().error().Text(), "failed to add CA to pool");

  // overwrite_existing is needed because the placeholder file is already there; without it
  // copy_file throws.
  std::filesystem::copy_file(a_.Path(kCACertFile), s.Path(kCACertFile),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(s.ServerTLSConfig());
  EXPECT_TRUE(s.ClientTLSConfig());

  // A key that does not belong to the certificate.
  std::filesystem::copy_file(a_.Path(kPeerKeyFile), s.Path(kPeerKeyFile),
                             std::filesystem::copy_options::overwrite_existing);
  // A's key with B's certificate: the pair check fails for both roles.
  EXPECT_EQ(s.ServerTLSConfig().error().Text(), "tls: private key does not match public key");
  EXPECT_EQ(s.ClientTLSConfig().error().Text(), "tls: private key does not match public key");
}

}  // namespace
}  // namespace orvane::clustertls
