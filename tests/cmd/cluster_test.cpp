// orvane-ctl's cluster commands end to end: the built program in private
// mount namespaces whose /etc/orvane, /var/lib and /etc/machine-id are test
// files; cluster-join talks to a running orvane-api (in a namespace of its
// own) or to a recording peer on loopback. Certificates are checked with the
// openssl tool.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/timefmt/time.hpp"
#include "tests/support/apiserver.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/mountns.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace json = platform::json;
namespace stdfs = std::filesystem;

const std::string kMachineID = "0123456789abcdef0123456789abcdef\n";
const std::string kNodeID = "n-0123456789abcdef";
const std::string kNoDatabase = "host=127.0.0.1 port=1 connect_timeout=1";

const std::string kIssueUsage = "Usage: orvane-ctl issue-peer-cert <fqdn> [--out <dir>]\n";
const std::string kJoinUsage =
    "Usage: orvane-ctl cluster-join --from <peer-url> --token <tok> [--api-url <own-url>] [--fqdn <own-fqdn>]\n";
const std::string kCopyHint =
    "\n"
    "Copy both files to the new peer at /etc/orvane/secret/peer.{crt,key}\n"
    "(0600 orvane:orvane for peer.key, 0644 for peer.crt) and restart\n"
    "orvane-api \xe2\x80\x94 the :8443 agent listener + mTLS fan-out will\n"
    "come up automatically.\n";

std::string skipped(std::string_view why) {
  return "\n\xe2\x9a\xa0\xef\xb8\x8f  Peer cert request skipped: " + std::string(why) +
         "\n"
         "    Run on an existing peer:\n"
         "      orvane-ctl issue-peer-cert <new-token> <fqdn>\n"
         "    then copy the output into /etc/orvane/secret/peer.{crt,key}.\n";
}
const std::string kCertWritten = "\n\xe2\x9c\x93 peer.crt + peer.key written to /etc/orvane/secret\n";

std::string nextSteps(std::string_view id) {
  return "\n"
         "Next manual steps (follow-up release automates them):\n"
         "  1. keydb.conf \xe2\x86\x92 add `active-replica yes` and `replicaof <peer> 6379`, restart keydb-server\n"
         "  2. pg_basebackup -h <peer> -D /var/lib/postgresql/16/main --slot=orvane_" +
         std::string(id) +
         " -R\n"
         "  3. systemctl restart orvane-api\n";
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// One machine: its /etc/orvane, its /var/lib (so that /var/lib/orvane is
// the program's to create), its machine id and a working folder.
struct Host {
  TempDir etc{"orvane-etc"}, varlib{"orvane-varlib"}, misc{"orvane-misc"}, work{"orvane-work"};
  FixedPaths extra;

  explicit Host(const std::string& machineID = kMachineID) { WriteFile(misc / "machine-id", machineID); }

  FixedPaths Paths() const {
    FixedPaths p = extra;
    p.Add("/etc/orvane", etc.Path()).Add("/var/lib", varlib.Path()).Add("/etc/machine-id", misc / "machine-id");
    return p;
  }
  std::string Secret(std::string_view file) const { return etc / ("secret/" + std::string(file)); }
  std::string StateDir() const { return varlib / "orvane"; }
  std::string StateFile() const { return varlib / "orvane/cluster.json"; }
};

RunResult ctlOn(const Host& h, std::vector<std::string> args) {
  args.insert(args.begin(), BinaryPath("orvane-ctl"));
  auto r = RunProgram({.Argv = args, .Dir = h.work.Path(), .Paths = h.Paths()}, 90s);
  if (!r) {
    ADD_FAILURE() << "orvane-ctl did not run: " << r.error().Text();
    return {};
  }
  return *r;
}

// Runs the openssl tool; its output (both streams) when it exits with 0.
std::string openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r = RunProgram({.Argv = args}, 30s);
  if (!r) {
    ADD_FAILURE() << "openssl did not run: " << r.error().Text();
    return {};
  }
  EXPECT_EQ(r->Status.Code, 0) << r->Stdout << r->Stderr;
  return r->Stdout + r->Stderr;
}

// The issued certificate is signed by the authority, names exactly these
// DNS names, and belongs to the key beside it.
void expectPeerMaterial(const std::string& caCert, const std::string& cert, const std::string& key,
                        const std::string& fqdn) {
  EXPECT_EQ(openssl({"verify", "-CAfile", caCert, cert}), cert + ": OK\n");
  EXPECT_EQ(openssl({"x509", "-in", cert, "-noout", "-ext", "subjectAltName"}),
            "X509v3 Subject Alternative Name: \n    DNS:" + fqdn + ", DNS:localhost\n");
  EXPECT_NE(openssl({"x509", "-in", cert, "-noout", "-subject"}).find("CN = " + fqdn), std::string::npos);
  EXPECT_EQ(openssl({"pkey", "-in", key, "-pubout"}), openssl({"x509", "-in", cert, "-noout", "-pubkey"}));
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(cert), 0644u);
}

class CtlCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

// ---------------------------------------------------------------------------
// cluster-init
// ---------------------------------------------------------------------------

TEST_F(CtlCluster, InitCreatesOnceThenIsANoop) {
  Host h;
  auto r = ctlOn(h, {"cluster-init", "--org", "First", "--org", "Acme Mail"});
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "cluster CA written to /etc/orvane/secret\n");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(modeOf(h.etc / "secret"), 0700u);
  EXPECT_EQ(modeOf(h.Secret("cluster-ca.crt")), 0644u);
  EXPECT_EQ(modeOf(h.Secret("cluster-ca.key")), 0600u);
  // The last --org wins and is the only organisation.
  EXPECT_EQ(openssl({"x509", "-in", h.Secret("cluster-ca.crt"), "-noout", "-subject", "-nameopt", "RFC2253"}),
            "subject=CN=Orvane Cluster CA,O=Acme Mail\n");
  EXPECT_EQ(openssl({"verify", "-CAfile", h.Secret("cluster-ca.crt"), h.Secret("cluster-ca.crt")}),
            h.Secret("cluster-ca.crt") + ": OK\n");

  const std::string cert = ReadFile(h.Secret("cluster-ca.crt")), key = ReadFile(h.Secret("cluster-ca.key"));
  r = ctlOn(h, {"cluster-init", "--org", "Other"});
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "cluster CA already present \xe2\x80\x94 noop\n");
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(ReadFile(h.Secret("cluster-ca.crt")), cert);
  EXPECT_EQ(ReadFile(h.Secret("cluster-ca.key")), key);
}

TEST_F(CtlCluster, InitOrganisationFlagScanning) {
  struct Case {
    std::vector<std::string> args;
    std::string subject;
  };
  const Case cases[] = {
      {{"cluster-init"}, "subject=CN=Orvane Cluster CA,O=orvane\n"},
      // A flag in last place has no value and is ignored.
      {{"cluster-init", "--org"}, "subject=CN=Orvane Cluster CA,O=orvane\n"},
      // Unknown arguments are ignored; the value after --org is taken as is.
      {{"cluster-init", "--verbose", "--org", "--x", "extra"}, "subject=CN=Orvane Cluster CA,O=--x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    Host h;
    auto r = ctlOn(h, c.args);
    ASSERT_EQ(r.Status.Code, 0) << r.Stderr;
    EXPECT_EQ(openssl({"x509", "-in", h.Secret("cluster-ca.crt"), "-noout", "-subject", "-nameopt", "RFC2253"}),
              c.subject);
  }
}

TEST_F(CtlCluster, InitFailureIsOneLineAndExitOne) {
  Host h;
  WriteFile(h.etc / "secret", "a file where the folder belongs");
  auto r = ctlOn(h, {"cluster-init"});
  EXPECT_EQ(r.Status.Code, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_TRUE(r.Stderr.starts_with("cluster-init: ")) << r.Stderr;
  EXPECT_NE(r.Stderr.find("/etc/orvane/secret"), std::string::npos) << r.Stderr;
  EXPECT_EQ(std::count(r.Stderr.begin(), r.Stderr.end(), '\n'), 1) << r.Stderr;
}

// ---------------------------------------------------------------------------
// issue-peer-cert
// ---------------------------------------------------------------------------

TEST_F(CtlCluster, IssuePeerCertUsageAndMissingCA) {
  Host h;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"issue-peer-cert"},
                                               {"issue-peer-cert", "--out", "x"},
                                               {"issue-peer-cert", "-", "node1"}}) {
    auto r = ctlOn(h, args);
    EXPECT_EQ(r.Status.Code, 2) << args.size();
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, kIssueUsage);
  }
  auto r = ctlOn(h, {"issue-peer-cert", "node1.example.com"});
  EXPECT_EQ(r.Status.Code, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr,
            "issue-peer-cert: cluster CA not initialised \xe2\x80\x94 run `orvane-ctl cluster-init` first\n");
  EXPECT_TRUE(stdfs::is_empty(h.work.Path()));
}

TEST_F(CtlCluster, IssuePeerCertIntoFolderNamedAfterHost) {
  Host h;
  ASSERT_EQ(ctlOn(h, {"cluster-init"}).Status.Code, 0);
  auto r = ctlOn(h, {"issue-peer-cert", "node1.example.com"});
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(r.Stdout,
            "wrote: node1.example.com/peer.key\n"
            "wrote: node1.example.com/peer.crt\n" +
                kCopyHint);
  const std::string out = h.work / "node1.example.com";
  EXPECT_EQ(modeOf(out), 0700u);
  expectPeerMaterial(h.Secret("cluster-ca.crt"), out + "/peer.crt", out + "/peer.key", "node1.example.com");
}

TEST_F(CtlCluster, IssuePeerCertWithOut) {
  Host h;
  ASSERT_EQ(ctlOn(h, {"cluster-init"}).Status.Code, 0);
  auto r = ctlOn(h, {"issue-peer-cert", "node2.example.com", "--out", "ignored", "--out", "out/./peers/"});
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "wrote: out/peers/peer.key\nwrote: out/peers/peer.crt\n" + kCopyHint);
  expectPeerMaterial(h.Secret("cluster-ca.crt"), h.work / "out/peers/peer.crt", h.work / "out/peers/peer.key",
                     "node2.example.com");
  EXPECT_FALSE(stdfs::exists(h.work / "ignored"));
  EXPECT_FALSE(stdfs::exists(h.work / "node2.example.com"));

  // An absolute folder, and a key file that was world-readable before:
  // the new key never stays readable by others.
  TempDir abs;
  WriteFile(abs / "peer.key", "old");
  ASSERT_EQ(::chmod((abs / "peer.key").c_str(), 0644), 0);
  h.extra.Add("/srv/peers", abs.Path());
  r = ctlOn(h, {"issue-peer-cert", "node3.example.com", "--out", "/srv/peers"});
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "wrote: /srv/peers/peer.key\nwrote: /srv/peers/peer.crt\n" + kCopyHint);
  expectPeerMaterial(h.Secret("cluster-ca.crt"), abs / "peer.crt", abs / "peer.key", "node3.example.com");
}

TEST_F(CtlCluster, IssuePeerCertMkdirFailure) {
  Host h;
  ASSERT_EQ(ctlOn(h, {"cluster-init"}).Status.Code, 0);
  WriteFile(h.work / "blocked", "");
  auto r = ctlOn(h, {"issue-peer-cert", "node1.example.com", "--out", "blocked/sub"});
  EXPECT_EQ(r.Status.Code, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_TRUE(r.Stderr.starts_with("issue-peer-cert: mkdir: ")) << r.Stderr;
}

// ---------------------------------------------------------------------------
// cluster-join against orvane-api
// ---------------------------------------------------------------------------

std::string field(const std::string& body, std::string_view key) {
  auto v = json::Parse(body);
  if (!v || !v->Find(key)) {
    ADD_FAILURE() << key << " missing in " << body;
    return "";
  }
  return v->Find(key)->AsString();
}

TEST_F(CtlCluster, JoinAgainstRunningAPI) {
  // The existing node: an authority in its secret folder, orvane-api
  // running in reduced mode (the join needs no database).
  Host peer;
  ASSERT_EQ(ctlOn(peer, {"cluster-init"}).Status.Code, 0);
  stdfs::create_directories(peer.StateDir());
  FixedPaths apiPaths;
  apiPaths.Add("/etc/orvane", peer.etc.Path()).Add("/var/lib/orvane", peer.StateDir());
  ApiServer api({.DBURL = kNoDatabase, .Paths = apiPaths});
  ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();
  const std::string from = api.URL("/");

  // Before setup the join routes pass both gates; issuing a token does not.
  auto res = api.Do("POST", "/api/v1/cluster/register", R"({"token":"nope"})");
  EXPECT_EQ(res.Status, 401);
  EXPECT_EQ(res.Body, R"({"error":"invalid join token"})");
  EXPECT_EQ(api.Do("POST", "/api/v1/cluster/join-token").Status, 503);

  auto cookie = api.SetupAndSignIn();
  ASSERT_TRUE(cookie) << cookie.error().Text();
  EXPECT_EQ(api.Do("GET", "/api/v1/cluster/nodes").Status, 401);
  EXPECT_EQ(api.Do("GET", "/api/v1/cluster/ca").Status, 200);
  EXPECT_EQ(api.Do("GET", "/api/v1/cluster/nodes", "", *cookie).Body, R"({"nodes":null})");
  auto token = [&] {
    auto t = api.Do("POST", "/api/v1/cluster/join-token", R"({"note":"e2e"})", *cookie);
    EXPECT_EQ(t.Status, 200) << t.Body;
    return field(t.Body, "token");
  };
  const std::string t1 = token(), t2 = token(), t3 = token();

  // One token: registered, certificate step skipped.
  Host joiner;
  auto r = ctlOn(joiner, {"cluster-join", "--from", from, "--token", t1, "--fqdn", "new.example.com"});
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  const std::string nodes = api.Do("GET", "/api/v1/cluster/nodes", "", *cookie).Body;
  EXPECT_EQ(r.Stdout, "# joined cluster at " + from + "\n" + nodes + "\n" +
                          skipped(R"(issue-cert returned 401: {"error":"invalid join token"})") +
                          nextSteps(kNodeID));
  auto list = json::Parse(nodes);
  ASSERT_TRUE(list) << nodes;
  ASSERT_EQ(list->Find("nodes")->Items().size(), 1u) << nodes;
  const auto& n = list->Find("nodes")->Items()[0];
  EXPECT_EQ(n.Find("id")->AsString(), kNodeID);
  EXPECT_EQ(n.Find("fqdn")->AsString(), "new.example.com");
  EXPECT_EQ(n.Find("api_url")->AsString(), "https://new.example.com");
  EXPECT_EQ(n.Find("role")->AsString(), "replica");
  EXPECT_NE(n.Find("joined_at")->AsString(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(n.Find("agent_url"), nullptr);

  // The join record: node id, --from as given, the answer, the time.
  EXPECT_EQ(modeOf(joiner.StateDir()), 0750u);
  EXPECT_EQ(modeOf(joiner.StateFile()), 0600u);
  EXPECT_FALSE(stdfs::exists(joiner.StateFile() + ".tmp"));
  const std::string record = ReadFile(joiner.StateFile());
  EXPECT_TRUE(record.starts_with("{\n  \"node_id\": \"" + kNodeID + "\",\n  \"joined_to\": \"" + from +
                                 "\",\n  \"received\": {\n    \"nodes\": [\n      {\n        \"id\": \"" +
                                 kNodeID + "\",\n"))
      << record;
  EXPECT_FALSE(record.ends_with("\n"));
  auto rec = json::Parse(record);
  ASSERT_TRUE(rec) << record;
  std::vector<std::string> keys;
  for (const auto& m : rec->Members()) keys.push_back(m.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "joined_to", "received", "joined_at"}));
  EXPECT_EQ(rec->Find("received")->Encode(), nodes);
  auto joinedAt = platform::ParseRFC3339(rec->Find("joined_at")->AsString());
  ASSERT_TRUE(joinedAt) << record;
  EXPECT_TRUE(rec->Find("joined_at")->AsString().ends_with("Z"));
  EXPECT_LT(platform::Time::Now() - *joinedAt, std::chrono::nanoseconds(5min));
  EXPECT_FALSE(stdfs::exists(joiner.Secret("peer.key")));

  // A token of its own for the certificate: both steps succeed, and the
  // node's record is replaced, not added.
  r = ctlOn(joiner, {"cluster-join", "--from", from, "--token", t2, "--fqdn", "new.example.com", "--api-url",
                     "https://10.0.0.5:8080", "--cert-token", t3});
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  const std::string after = api.Do("GET", "/api/v1/cluster/nodes", "", *cookie).Body;
  EXPECT_EQ(r.Stdout, "# joined cluster at " + from + "\n" + after + "\n" + kCertWritten + nextSteps(kNodeID));
  list = json::Parse(after);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Find("nodes")->Items().size(), 1u) << after;
  EXPECT_EQ(list->Find("nodes")->Items()[0].Find("api_url")->AsString(), "https://10.0.0.5:8080");
  expectPeerMaterial(peer.Secret("cluster-ca.crt"), joiner.Secret("peer.crt"), joiner.Secret("peer.key"),
                     "new.example.com");
  EXPECT_EQ(modeOf(joiner.etc / "secret"), 0700u);
  // Both tokens are spent.
  for (const auto& t : {t2, t3}) {
    res = api.Do("POST", "/api/v1/cluster/issue-cert", R"({"token":")" + t + R"(","csr":"x"})");
    EXPECT_EQ(res.Status, 401) << res.Body;
  }

  // A spent token: the peer's 401 answer, exit 1, no join record.
  Host other("0123456789abcdefffffffffffffffff\n");
  r = ctlOn(other, {"cluster-join", "--from", from, "--token", t1});
  EXPECT_EQ(r.Status.Code, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "cluster-join: peer responded 401: {\"error\":\"invalid join token\"}\n");
  EXPECT_FALSE(stdfs::exists(other.StateDir()));
}

// ---------------------------------------------------------------------------
// cluster-join against a recording peer
// ---------------------------------------------------------------------------

struct Call {
  std::string method, path, query, contentType, body;
};

// Answers register and issue-cert as told and records every request.
class RecordingPeer {
 public:
  RecordingPeer() {
    engine_.Root().Any("/*rest", [this](http::Request& r) {
      std::lock_guard lk(mu_);
      calls_.push_back({r.Method(), r.Path(), r.RawQuery(), std::string(r.Header().Get("Content-Type")), r.Body()});
      if (r.Path().ends_with("/api/v1/cluster/register")) return http::Response::JSON(registerStatus, registerBody);
      if (r.Path().ends_with("/api/v1/cluster/issue-cert")) return http::Response::JSON(certStatus, certBody);
      return http::Response::Text(404, "404 page not found");
    });
    server_.Start();
  }

  std::string URL(std::string_view rest = "") const { return server_.URL() + std::string(rest); }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

  int registerStatus = 200;
  std::string registerBody = R"({"nodes":[{"id":"n-peer","note":"<a&b>"}]})";
  int certStatus = 401;
  std::string certBody = R"({"error":"invalid join token"})";

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  http::Engine engine_;
  LiveServer server_{engine_};
};

TEST_F(CtlCluster, JoinRequestsPathsAndBodies) {
  RecordingPeer peer;
  Host h;
  struct Case {
    std::string from, path, query;
  };
  const Case cases[] = {
      {"", "/api/v1/cluster", ""},
      {"/", "/api/v1/cluster", ""},
      {"/base", "/base/api/v1/cluster", ""},
      {"/base/", "/base/api/v1/cluster", ""},
      {"//a/./b/../c//", "/a/c/api/v1/cluster", ""},
      {"/x/../../y?k=v&z=1", "/y/api/v1/cluster", "k=v&z=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    peer.Reset();
    auto r = ctlOn(h, {"cluster-join", "--from", peer.URL(c.from), "--token", "tok-1", "--fqdn", "new.example.com"});
    EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
    auto calls = peer.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].path, c.path + "/register");
    EXPECT_EQ(calls[0].query, c.query);
    EXPECT_EQ(calls[0].contentType, "application/json");
    EXPECT_EQ(calls[1].method, "POST");
    EXPECT_EQ(calls[1].path, c.path + "/issue-cert");
    EXPECT_EQ(calls[1].query, c.query);
    EXPECT_EQ(calls[1].contentType, "application/json");
  }

  // The registration body: compact, sorted keys, the node in record order
  // with zero times for the registry to fill.
  auto calls = peer.Calls();
  EXPECT_EQ(calls[0].body,
            R"({"node":{"id":"n-0123456789abcdef","fqdn":"new.example.com","api_url":"https://new.example.com",)"
            R"("role":"replica","joined_at":"0001-01-01T00:00:00Z","last_seen":"0001-01-01T00:00:00Z"},)"
            R"("token":"tok-1"})");
  // The certificate request: csr then token; a request for fqdn + localhost.
  auto cert = json::Parse(calls[1].body);
  ASSERT_TRUE(cert) << calls[1].body;
  ASSERT_EQ(cert->Members().size(), 2u);
  EXPECT_EQ(cert->Members()[0].Key, "csr");
  EXPECT_EQ(cert->Members()[1].Key, "token");
  EXPECT_EQ(cert->Members()[1].Val.AsString(), "tok-1");
  WriteFile(h.misc / "req.pem", cert->Members()[0].Val.AsString());
  const std::string req = openssl({"req", "-in", h.misc / "req.pem", "-noout", "-verify", "-subject", "-text"});
  EXPECT_NE(req.find("verify OK"), std::string::npos) << req;
  EXPECT_NE(req.find("subject=CN = new.example.com"), std::string::npos) << req;
  EXPECT_NE(req.find("DNS:new.example.com, DNS:localhost"), std::string::npos) << req;
  EXPECT_NE(req.find("ED25519"), std::string::npos) << req;

  // The join record embeds the answer re-indented, with the API's escaping.
  const std::string record = ReadFile(h.StateFile());
  EXPECT_NE(record.find("  \"received\": {\n    \"nodes\": [\n      {\n        \"id\": \"n-peer\",\n"
                        "        \"note\": \"\\u003ca\\u0026b\\u003e\"\n      }\n    ]\n  },\n"),
            std::string::npos)
      << record;
  EXPECT_EQ(field(record, "joined_to"), peer.URL("/x/../../y?k=v&z=1"));
}

TEST_F(CtlCluster, JoinDefaultsAndCertToken) {
  RecordingPeer peer;
  Host h;
  auto r = ctlOn(h, {"cluster-join", "--token", "tok-a", "--from", peer.URL(), "--cert-token", "tok-b"});
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  auto calls = peer.Calls();
  ASSERT_EQ(calls.size(), 2u);
  auto reg = json::Parse(calls[0].body);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Find("node")->Find("fqdn")->AsString(), host);
  EXPECT_EQ(reg->Find("node")->Find("api_url")->AsString(), "https://" + std::string(host));
  EXPECT_EQ(reg->Find("token")->AsString(), "tok-a");
  EXPECT_EQ(field(calls[1].body, "token"), "tok-b");
}

TEST_F(CtlCluster, JoinCertificateStepOutcomes) {
  RecordingPeer peer;
  peer.registerBody = R"({"nodes":[]})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string notice;  // what follows the answer line on standard output
  };
  const Case cases[] = {
      {"error answer", 500, "  oops \n", skipped("issue-cert returned 500: oops")},
      {"empty cert", 200, R"({"cert_pem":""})", skipped("empty cert_pem in response")},
      {"no cert", 200, R"({"other":1})", skipped("empty cert_pem in response")},
      {"not an object", 200, "[1]", skipped("decode: json: cannot unmarshal array into value of type certAnswer")},
      {"written as received", 200, R"({"cert_pem":"CERT\n"})", kCertWritten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    peer.certStatus = c.status;
    peer.certBody = c.body;
    auto r = ctlOn(h, {"cluster-join", "--from", peer.URL(), "--token", "t"});
    EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr, "");
    EXPECT_EQ(r.Stdout, "# joined cluster at " + peer.URL() + "\n{\"nodes\":[]}\n" + c.notice + nextSteps(kNodeID));
    // The join record stays whatever the certificate step did.
    EXPECT_TRUE(stdfs::exists(h.StateFile()));
    if (c.notice == kCertWritten) {
      EXPECT_EQ(ReadFile(h.Secret("peer.crt")), "CERT\n");
      EXPECT_TRUE(ReadFile(h.Secret("peer.key")).starts_with("-----BEGIN PRIVATE KEY-----\n"));
      EXPECT_EQ(modeOf(h.Secret("peer.key")), 0600u);
    } else {
      EXPECT_FALSE(stdfs::exists(h.Secret("peer.key")));
    }
  }
}

TEST_F(CtlCluster, JoinFailures) {
  RecordingPeer peer;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int registerStatus;
    std::string registerBody;
    int code;
    std::string errPrefix;  // exact when it ends in "\n"
  };
  const std::string url = peer.URL();
  const Case cases[] = {
      {"refused", {"--from", url, "--token", "t"}, 401, R"({"error":"invalid join token"})", 1,
       "cluster-join: peer responded 401: {\"error\":\"invalid join token\"}\n"},
      {"body kept as is", {"--from", url, "--token", "t"}, 503, "busy\n", 1, "cluster-join: peer responded 503: busy\n\n"},
      {"answer not JSON", {"--from", url, "--token", "t"}, 200, "hello", 1,
       "cluster-join: persisting cluster.json failed: "},
      {"nobody listening", {"--from", "http://127.0.0.1:1", "--token", "t"}, 200, "", 1,
       "cluster-join: contacting peer failed: Post \"http://127.0.0.1:1/api/v1/cluster/register\": "},
      {"bad URL", {"--from", "http://[::1", "--token", "t"}, 200, "", 1, "cluster-join: invalid --from URL: "},
      {"no token", {"--from", url}, 200, "", 2, "cluster-join: --from and --token are required\n"},
      {"token flag without value", {"--from", url, "--token"}, 200, "", 2,
       "cluster-join: --from and --token are required\n"},
      {"empty from", {"--from", "", "--token", "t"}, 200, "", 2, "cluster-join: --from and --token are required\n"},
      {"replicate without its token", {"--from", url, "--token", "t", "--replicate"}, 200, "", 2,
       "cluster-join: --replicate needs a join token of its own\n"},
      {"replicate without a data folder", {"--from", url, "--token", "t", "--replicate", "r", "--pg-data", "/nowhere"},
       200, "", 1, "cluster-join: --replicate: data folder: stat /nowhere: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    peer.registerStatus = c.registerStatus;
    peer.registerBody = c.registerBody;
    std::vector<std::string> args = {"cluster-join"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = ctlOn(h, args);
    EXPECT_EQ(r.Status.Code, c.code);
    EXPECT_EQ(r.Stdout, "");
    if (c.errPrefix.ends_with("\n")) {
      EXPECT_EQ(r.Stderr, c.errPrefix);
    } else {
      EXPECT_TRUE(r.Stderr.starts_with(c.errPrefix)) << r.Stderr;
      EXPECT_EQ(std::count(r.Stderr.begin(), r.Stderr.end(), '\n'), 1) << r.Stderr;
    }
    EXPECT_FALSE(stdfs::exists(h.StateFile()));
  }
}

TEST_F(CtlCluster, JoinHelp) {
  Host h;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cluster-join", "-h"}, {"cluster-join", "--from", "http://x", "--help", "--token"}}) {
    auto r = ctlOn(h, args);
    EXPECT_EQ(r.Status.Code, 0);
    EXPECT_EQ(r.Stdout, kJoinUsage);
    EXPECT_EQ(r.Stderr, "");
  }
  // "-h" taken as a flag's value is no request for help.
  auto r = ctlOn(h, {"cluster-join", "--token", "-h"});
  EXPECT_EQ(r.Status.Code, 2);
  EXPECT_EQ(r.Stderr, "cluster-join: --from and --token are required\n");
}

TEST_F(CtlCluster, NodeIDFromMachineIDOrRandom) {
  RecordingPeer peer;
  auto idOf = [&](Host& h) {
    auto r = ctlOn(h, {"cluster-join", "--from", peer.URL(), "--token", "t"});
    EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
    return field(ReadFile(h.StateFile()), "node_id");
  };
  struct Case {
    std::string machineID, want;  // want empty: random
  };
  const Case cases[] = {
      {kMachineID, kNodeID},
      {"  fedcba9876543210XYZ \n", "n-fedcba9876543210"},
      {"0123456789abcdef", "n-0123456789abcdef"},  // 16 characters suffice
      {"0123456789abcde\n", ""},                    // 15 do not
      {"", ""},
  };
  const std::regex random("n-[0-9a-f]{16}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machineID);
    Host h(c.machineID);
    const std::string first = idOf(h), second = idOf(h);
    if (!c.want.empty()) {
      EXPECT_EQ(first, c.want);
      EXPECT_EQ(second, c.want) << "stable across runs";
    } else {
      EXPECT_TRUE(std::regex_match(first, random)) << first;
      EXPECT_TRUE(std::regex_match(second, random)) << second;
      EXPECT_NE(first, second);
    }
  }

  // A random device that gives nothing: the id cannot be made.
  Host h("short\n");
  WriteFile(h.misc / "urandom", "");
  h.extra.Add("/dev/urandom", h.misc / "urandom");
  auto r = ctlOn(h, {"cluster-join", "--from", peer.URL(), "--token", "t"});
  EXPECT_EQ(r.Status.Code, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "cluster-join: generating node id: read /dev/urandom: unexpected EOF\n");
}

}  // namespace
}  // namespace orvane::testing
