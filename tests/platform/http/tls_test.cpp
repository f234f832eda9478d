// TLS between the real server and client with Ed25519 certificates made by
// the openssl command: mutual authentication, refusals, name checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/platform/http/client.hpp"
#include "internal/platform/http/tls.hpp"
#include "tests/platform/http/testutil.hpp"

namespace orvane::platform::http {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunningServer;

// PEM texts of a certificate and its private key, read back from the files that issue had openssl
// write.
struct KeyPair {
  std::string cert, key;
};

// A CA, a server certificate for localhost/127.0.0.1, a client certificate
// from that CA, and a client certificate from a CA nobody trusts.
class PKI {
 public:
  // Each PKI gets its own directory, named by process id and a per-process counter, so the suite's
  // shared PKI and the one built in RejectsBadMaterial never share files. Both CAs are made before
  // any issue call, because issue signs with their key and certificate files.
  PKI() {
    static int seq = 0;
    dir_ = fs::temp_directory_path() /
           ("orvane-tls-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    fs::create_directories(dir_);
    makeCA("ca", "Orvane Test CA");
    makeCA("rogue", "Rogue CA");
    server = issue("ca", "server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth");
    // Two DNS names make the handler's list show its order and trailing comma:
    // dns=node-b.example,node-b,.
    client = issue("ca", "client", "node-b.example",
                   "subjectAltName=DNS:node-b.example,DNS:node-b\nextendedKeyUsage=clientAuth");
    // Signed by the rogue CA, which never goes into a server's ClientCAPEM, so a server requiring
    // client certificates must refuse it.
    rogueClient = issue("rogue", "rogueclient", "intruder", "extendedKeyUsage=clientAuth");
    caPEM = ReadFile(path("ca.crt"));
    roguePEM = ReadFile(path("rogue.crt"));
  }
  // Deletes the directory along with every key, request, extension, serial and certificate file in
  // it.
  ~PKI() { fs::remove_all(dir_); }

  // run clears ok when any openssl command exits nonzero; callers assert on it before using the
  // material.
  bool ok = true;
  KeyPair server, client, rogueClient;
  std::string caPEM, roguePEM;

 private:
  std::string path(const std::string& f) const { return (dir_ / f).string(); }
  // Runs the command through the shell with all output discarded. A nonzero status clears ok and
  // records a nonfatal gtest failure naming the command, and the caller goes on with its remaining
  // steps.
  void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      ok = false;
      ADD_FAILURE() << "failed: " << cmd;
    }
  }
  // Writes an Ed25519 name.key and a self-signed name.crt valid for 2 days. A critical
  // basicConstraints marks it as a CA, and keyUsage limits it to signing certificates.
  void makeCA(const std::string& name, const std::string& cn) {
    run("openssl genpkey -algorithm ed25519 -out " + path(name + ".key"));
    run("openssl req -x509 -new -key " + path(name + ".key") + " -subj '/CN=" + cn + "' -days 2 -out " +
        path(name + ".crt") + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  }
  // Makes a key and a signing request with the given CN, then has the named CA sign it with the
  // extensions from ext. -CAcreateserial creates the CA's serial file on first use. The returned
  // pair is read from the files just written.
  KeyPair issue(const std::string& ca, const std::string& name, const std::string& cn, const std::string& ext) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before openssl reads it.
    std::ofstream(path(name + ".ext")) << ext << "\n";
    run("openssl genpkey -algorithm ed25519 -out " + path(name + ".key"));
    run("openssl req -new -key " + path(name + ".key") + " -subj '/CN=" + cn + "' -out " + path(name + ".csr"));
    run("openssl x509 -req -in " + path(name + ".csr") + " -CA " + path(ca + ".crt") + " -CAkey " +
        path(ca + ".key") + " -CAcreateserial -days 2 -extfile " + path(name + ".ext") + " -out " +
        path(name + ".crt"));
    return {ReadFile(path(name + ".crt")), ReadFile(path(name + ".key"))};
  }
  fs::path dir_;
};

class TLS : public ::testing::Test {
 protected:
  // One PKI serves every test in the suite, since building it runs a dozen openssl processes.
  static void SetUpTestSuite() { pki_ = new PKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    // An ASSERT in SetUp ends the test before its body runs when any openssl step failed.
    ASSERT_TRUE(pki_->ok);
    // The body reports tls=1 or tls=0 and, when a peer certificate was presented, its CN, each DNS
    // name followed by a comma, and pem or nopem by the PEM header. For example: tls=1
    // cn=node-b.example dns=node-b.example,node-b, pem.
    engine_.GET("/whoami", [](Request& r) {
      std::string who = "tls=" + std::string(r.TLS() ? "1" : "0");
      if (auto& pc = r.PeerCert()) {
        who += " cn=" + pc->SubjectCN + " dns=";
        for (auto& d : pc->DNSNames) who += d + ",";
        who += pc->PEM.starts_with("-----BEGIN CERTIFICATE-----") ? " pem" : " nopem";
      }
      return Response::Text(200, who);
    });
  }

  // The server certificate plus the test CA as client CA. require makes a client certificate
  // mandatory, and tls13 sets MinTLS13. On error it records a nonfatal failure and returns
  // nullptr.
  std::shared_ptr<TLSConfig> serverTLS(bool require, bool tls13 = true) {
    auto cfg = TLSConfig::Server({.CertPEM = pki_->server.cert, .KeyPEM = pki_->server.key,
                                  .ClientCAPEM = pki_->caPEM, .RequireClientCert = require, .MinTLS13 = tls13});
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return cfg ? *cfg : nullptr;
  }
  // Like serverTLS: a failed build records a nonfatal failure and yields nullptr.
  std::shared_ptr<TLSConfig> clientTLS(TLSClientOptions o) {
    auto cfg = TLSConfig::Client(o);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return cfg ? *cfg : nullptr;
  }
  // Builds a new Client for each call. host goes into the URL, so it is the name the certificate
  // is checked against unless the config's ServerName overrides it.
  Result<ClientResponse> whoami(const RunningServer& s, std::shared_ptr<TLSConfig> c,
                                const std::string& host = "localhost") {
    return Client({.TLS = std::move(c)})
        .Do(Context::Background(), {.URL = "https://" + host + ":" + std::to_string(s.Port()) + "/whoami"});
  }

  static PKI* pki_;
  Engine engine_;
};
PKI* TLS::pki_ = nullptr;

TEST_F(TLS, MutualAuthenticationShowsThePeerCertificate) {
  RunningServer s(engine_, {.TLS = serverTLS(true)});
  auto c = clientTLS({.CAPEM = pki_->caPEM, .CertPEM = pki_->client.cert, .KeyPEM = pki_->client.key,
                      .MinTLS13 = true});
  // Both hosts are alternative names on the server certificate, and one client config serves both
  // requests.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto res = whoami(s, c, host);
    ASSERT_TRUE(res) << host << ": " << res.error().Text();
    EXPECT_EQ(res->Status, 200);
    EXPECT_EQ(res->Body, "tls=1 cn=node-b.example dns=node-b.example,node-b, pem");
  }
}

TEST_F(TLS, RequiredClientCertificateRefusesOthers) {
  RunningServer s(engine_, {.TLS = serverTLS(true)});
  auto url = "https://localhost:" + std::to_string(s.Port()) + "/whoami";

  auto none = whoami(s, clientTLS({.CAPEM = pki_->caPEM}));
  ASSERT_FALSE(none);
  // Without a client certificate, the error must be exactly the URL prefix followed by the
  // server's certificate-required alert.
  EXPECT_EQ(none.error().Text(), "Get \"" + url + "\": remote error: tls: certificate required");

  auto rogue = whoami(s, clientTLS({.CAPEM = pki_->caPEM, .CertPEM = pki_->rogueClient.cert,
                                    .KeyPEM = pki_->rogueClient.key}));
  ASSERT_FALSE(rogue);
  // For the rogue certificate only the prefix up to the alert is checked, not which alert is sent.
  EXPECT_TRUE(rogue.error().Text().starts_with("Get \"" + url + "\": remote error: tls: ")) << rogue.error().Text();

  // The server still serves a proper client afterwards.
  auto good = whoami(s, clientTLS({.CAPEM = pki_->caPEM, .CertPEM = pki_->client.cert, .KeyPEM = pki_->client.key}));
  EXPECT_TRUE(good) << good.error().Text();
}

TEST_F(TLS, OptionalClientCertificateAndTLS12) {
  // No client certificate is required and TLS 1.2 is allowed, so a client with no certificate is
  // served and its body shows no peer fields.
  RunningServer s(engine_, {.TLS = serverTLS(false, false)});
  auto anon = whoami(s, clientTLS({.CAPEM = pki_->caPEM}));
  ASSERT_TRUE(anon) << anon.error().Text();
  EXPECT_EQ(anon->Body, "tls=1");

  auto withCert = whoami(s, clientTLS({.CAPEM = pki_->caPEM, .CertPEM = pki_->client.cert,
                                       .KeyPEM = pki_->client.key}));
  ASSERT_TRUE(withCert) << withCert.error().Text();
  EXPECT_TRUE(withCert->Body.starts_with("tls=1 cn=node-b.example"));
}

TEST_F(TLS, ClientVerifiesTheServer) {
  // The server requires no client certificate, so every refusal here comes from the client's own
  // checks of the server.
  RunningServer s(engine_, {.TLS = serverTLS(false)});
  auto prefix = "Get \"https://localhost:" + std::to_string(s.Port()) + "/whoami\": ";

  // Trusting only the rogue CA, the client cannot chain the server certificate to a root.
  auto unknown = whoami(s, clientTLS({.CAPEM = pki_->roguePEM}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(),
            prefix + "tls: failed to verify certificate: x509: certificate signed by unknown authority");

  // ServerName replaces the URL host for the name check, and the error lists the certificate's
  // names.
  auto wrongName = whoami(s, clientTLS({.CAPEM = pki_->caPEM, .ServerName = "other.example"}));
  ASSERT_FALSE(wrongName);
  EXPECT_EQ(wrongName.error().Text(), prefix +
                                          "tls: failed to verify certificate: x509: certificate is valid for "
                                          "localhost, 127.0.0.1, not other.example");

  // InsecureSkipVerify lets the handshake finish even though the trusted CA did not sign the
  // server certificate.
  auto insecure = whoami(s, clientTLS({.CAPEM = pki_->roguePEM, .InsecureSkipVerify = true}));
  ASSERT_TRUE(insecure) << insecure.error().Text();

  auto plain = Client().Do(Context::Background(), {.URL = "http://localhost:" + std::to_string(s.Port()) + "/whoami"});
  EXPECT_FALSE(plain);  // plain HTTP to a TLS port gets no answer
}

// The minimum protocol version, checked with an outside client that can be
// held to TLS 1.2.
TEST_F(TLS, MinimumProtocolVersion) {
  struct Case {
    bool min13;
    bool tls12Works;
  };
  // A server with MinTLS13 must refuse an openssl client held to TLS 1.2, while one without it
  // accepts that client. Exit status 0 is taken as a completed handshake.
  for (const auto& c : {Case{true, false}, Case{false, true}}) {
    RunningServer s(engine_, {.TLS = serverTLS(false, c.min13)});
    auto cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(s.Port()) +
               " -tls1_2 </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()) == 0, c.tls12Works) << "MinTLS13=" << c.min13;
  }
}

// A plain TEST outside the fixture, so it builds its own PKI. Each bad input must give its exact
// error text.
TEST(TLSConfig, RejectsBadMaterial) {
  PKI pki;
  ASSERT_TRUE(pki.ok);
  struct Case {
    TLSServerOptions o;
    std::string want;
  };
  // The client key paired with the server certificate gives a mismatch. RequireClientCert without
  // a ClientCAPEM is refused when the config is built.
  const Case cases[] = {
      {{.CertPEM = "nonsense", .KeyPEM = pki.server.key}, "tls: failed to find any PEM data in certificate input"},
      {{.CertPEM = pki.server.cert, .KeyPEM = ""}, "tls: failed to find any PEM data in key input"},
      {{.CertPEM = pki.server.cert, .KeyPEM = pki.client.key}, "tls: private key does not match public key"},
      {{.CertPEM = pki.server.cert, .KeyPEM = pki.server.key, .RequireClientCert = true},
       "tls: client certificates required but no client CA given"},
      {{.CertPEM = pki.server.cert, .KeyPEM = pki.server.key, .ClientCAPEM = "junk"},
       "tls: failed to parse client CA certificates"},
  };
  for (const auto& c : cases) {
    auto cfg = TLSConfig::Server(c.o);
    ASSERT_FALSE(cfg) << c.want;
    EXPECT_EQ(cfg.error().Text(), c.want);
  }
  auto client = TLSConfig::Client({.CAPEM = "junk"});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "tls: failed to parse root CA certificates");
  // Valid client material yields a config with a native handle that is not marked as a server.
  auto ok = TLSConfig::Client({.CAPEM = pki.caPEM, .CertPEM = pki.client.cert, .KeyPEM = pki.client.key});
  ASSERT_TRUE(ok);
  EXPECT_NE((*ok)->NativeHandle(), nullptr);
  EXPECT_FALSE((*ok)->IsServer());
}

}  // namespace
}  // namespace orvane::platform::http
