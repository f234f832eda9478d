// The cluster views: local mail queue, journal and blob routes with
// recording stand-ins for postqueue and journalctl, and the fan-out routes
// against peers served by the real engine on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/handlers/clusterviews.hpp"
#include "internal/handlers/gates.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/aggregator/aggregator.hpp"
#include "internal/services/cluster/cluster.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "internal/services/session/signer.hpp"
#include "tests/services/nodeviews/queue_sample.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using Strings = std::vector<std::string>;
using testing::StandIns;
using testing::TempDir;

using testing::kQueue;
using testing::kQueueJSON;

// parseTail accepts only whole numbers from 1 to 1000 and falls back to 50 for anything else. A
// leading '+' is accepted ("+20" gives 20), but a leading space, trailing junk, zero, negatives,
// 1001 and a value too large for any integer type all give 50.
TEST(ClusterViewsHelpers, Tail) {
  struct Case {
    std::string in;
    int want;
  };
  const Case cases[] = {{"", 50},   {"0", 50},    {"-5", 50},   {"1001", 50}, {"abc", 50}, {"12x", 50},
                        {"1", 1},   {"1000", 1000}, {"+20", 20}, {"75", 75},   {" 5", 50},  {"99999999999999999999", 50}};
  // The input is quoted in the failure message so that the empty case and the " 5" case can be
  // told apart in the output.
  for (const auto& c : cases) EXPECT_EQ(parseTail(c.in), c.want) << "'" << c.in << "'";
}

// mapResults turns peer results into one JSON array. Each element carries api_url, duration_ms and
// node_id, plus either the peer body parsed as JSON or an error string, with keys encoded in
// alphabetical order.
TEST(ClusterViewsHelpers, MapResults) {
  std::vector<aggregator::PeerResult> rs(3);
  // The body is padded with whitespace and holds characters that need escaping. 1999999
  // microseconds encodes as 1999, so duration_ms is truncated to whole milliseconds, not rounded.
  rs[0] = {"n-a", "https://a:8443", 1999999us, std::nullopt, R"( {"entries": null, "node_id": "local", "x":"<&>"} )"};
  // With an error set and an empty body, the element carries "error" and no "body" key.
  rs[1] = {"n-b", "https://b:8443", 5000ms, Error("peer https://b:8443 returned HTTP 500: oops"), ""};
  rs[2] = {"n-c", "http://c", 3ms, std::nullopt, R"({"entries":[{"queue)"};  // cut short
  auto out = mapResults(rs);
  auto v = json::Parse(out);
  ASSERT_TRUE(v) << out;
  ASSERT_EQ(v->Items().size(), 3u);
  EXPECT_EQ(v->Items()[0].Encode(),
            R"({"api_url":"https://a:8443","body":{"entries":null,"node_id":"local","x":"\u003c\u0026\u003e"},"duration_ms":1999,"node_id":"n-a"})");
  EXPECT_EQ(v->Items()[1].Encode(),
            R"({"api_url":"https://b:8443","duration_ms":5000,"error":"peer https://b:8443 returned HTTP 500: oops","node_id":"n-b"})");
  // The answer stays valid JSON even when a peer's body is not.
  const auto* err = v->Items()[2].Find("error");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->AsString().starts_with("peer http://c answered with invalid JSON: ")) << err->AsString();
  EXPECT_EQ(v->Items()[2].Find("body"), nullptr);
  // An empty result list encodes as an empty array, not null.
  EXPECT_EQ(mapResults({}), "[]");
}

// One node's views on its own engine.
struct ViewsEnv {
  // Each environment has its own temporary directory, and the cluster registry lives under its
  // "var" folder, so tests never share node lists.
  TempDir dir{"orvane-views"};
  std::shared_ptr<cluster::Store> store = std::make_shared<cluster::Store>(dir / "var");
  ClusterViews views;
  http::Engine engine;

  // first: a gate every route passes (installed before the routes).
  explicit ViewsEnv(std::string nodeID = "local", http::Middleware first = nullptr) {
    // The optional middleware is installed before Register adds the routes, so it sees every
    // request, including ones a later gate refuses.
    if (first) engine.Use(std::move(first));
    views.Store = store;
    views.LocalNodeID = std::move(nodeID);
    views.QuarantineDir = dir / "quarantine";
    // The views are mounted under /api/v1, which is why every target in these tests starts with
    // /api/v1/cluster.
    auto api = engine.Sub("/api/v1");
    views.Register(api);
  }
  // An empty cookie sends no Cookie header at all, because serveWith only sets a header when its
  // value is non-empty.
  http::Response serve(std::string target, std::string cookie = {}) {
    return serveWith(std::move(target), "Cookie", std::move(cookie));
  }
  http::Response serveWith(std::string target, std::string header, std::string value) {
    http::Request req("GET", std::move(target));
    if (!value.empty()) req.Header().Set(header, value);
    return engine.Serve(req);
  }
  // The node is given a derived FQDN and the role "replica". An ASSERT failing here returns from
  // this helper only, and the test's later checks then report the missing node.
  void registerNode(std::string id, std::string apiURL, std::string agentURL = {}) {
    cluster::Node n;
    n.ID = std::move(id);
    n.FQDN = n.ID + ".example.com";
    n.APIURL = std::move(apiURL);
    n.AgentURL = std::move(agentURL);
    n.Role = "replica";
    ASSERT_TRUE(store->RegisterNode({}, n));
  }
};

// The mail queue route runs "postqueue -p", parses its report and embeds the entries next to this
// node's ID.
TEST(MailQueueLocal, Answers) {
  StandIns bin;
  ViewsEnv env;
  bin.Add("postqueue", {.Stdout = kQueue});
  auto res = env.serve("/api/v1/cluster/mail-queue/local");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"entries":)" + kQueueJSON + R"(,"node_id":"local"})");
  EXPECT_EQ(bin.CallsTo("postqueue").at(0).Argv(), (Strings{"postqueue", "-p"}));

  // The tool's empty-queue message yields entries null, while the failure cases below yield an
  // empty array, so the two can be told apart.
  bin.Add("postqueue", {.Stdout = "Mail queue is empty\n"});
  EXPECT_EQ(env.serve("/api/v1/cluster/mail-queue/local").Body, R"({"entries":null,"node_id":"local"})");

  // A failing tool is an empty list, not an error.
  bin.Add("postqueue", {.ExitCode = 69, .Stderr = "postqueue: fatal: Queue report unavailable - mail system is down\n"});
  res = env.serve("/api/v1/cluster/mail-queue/local");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"entries":[],"node_id":"local"})");

  // So is a missing one.
  ::setenv("PATH", bin.BinDir().c_str(), 1);
  std::filesystem::remove(bin.PathOf("postqueue"));
  EXPECT_EQ(env.serve("/api/v1/cluster/mail-queue/local").Body, R"({"entries":[],"node_id":"local"})");
}

// Each journal line that parses as JSON is embedded unchanged, including a MESSAGE given as a
// number array. The blank line and the "-- No entries --" trailer are dropped rather than failing
// the response.
TEST(LogsLocal, JournalLinesAreEmbeddedAsJSON) {
  StandIns bin;
  ViewsEnv env("n-7");
  bin.Add("journalctl",
          {.Stdout = "{\"MESSAGE\":\"orvane-api listening\",\"PRIORITY\":\"6\",\"__REALTIME_TIMESTAMP\":\"1709633533000000\"}\n"
                     "\n"
                     "{\"MESSAGE\":[111,114,118],\"_PID\":\"42\"}\n"
                     "-- No entries --\n"});
  auto res = env.serve("/api/v1/cluster/logs/local?tail=20");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body,
            R"({"lines":[{"MESSAGE":"orvane-api listening","PRIORITY":"6","__REALTIME_TIMESTAMP":"1709633533000000"},)"
            R"({"MESSAGE":[111,114,118],"_PID":"42"}],"node_id":"n-7"})");
  // The tail value from the query becomes the argument after "-n", and output is requested as one
  // JSON object per line.
  EXPECT_EQ(bin.CallsTo("journalctl").at(0).Argv(),
            (Strings{"journalctl", "-u", "orvane-api.service", "-n", "20", "-o", "json", "--no-pager"}));

  // Here a tool with no output and a failing tool both give an empty array. Unlike the mail queue,
  // the logs view never answers null.
  bin.Add("journalctl");
  EXPECT_EQ(env.serve("/api/v1/cluster/logs/local").Body, R"({"lines":[],"node_id":"n-7"})");
  bin.Add("journalctl", {.ExitCode = 1, .Stderr = "No journal files were found.\n"});
  EXPECT_EQ(env.serve("/api/v1/cluster/logs/local").Body, R"({"lines":[],"node_id":"n-7"})");
}

// This checks the route's query handling against parseTail. Args omits the program name, so index
// 3 is the value right after "-n".
TEST(LogsLocal, TailLimits) {
  StandIns bin;
  ViewsEnv env;
  bin.Add("journalctl");
  const std::pair<std::string, std::string> cases[] = {
      {"", "50"},          {"?tail=0", "50"}, {"?tail=-3", "50"}, {"?tail=1001", "50"},
      {"?tail=abc", "50"}, {"?tail=1000", "1000"}, {"?tail=1", "1"}, {"?tail=", "50"},
  };
  for (const auto& [query, n] : cases) {
    // The recorded calls are cleared so that each case sees exactly the one journalctl call its
    // own request made.
    bin.Clear();
    env.serve("/api/v1/cluster/logs/local" + query);
    auto calls = bin.CallsTo("journalctl");
    ASSERT_EQ(calls.size(), 1u) << query;
    EXPECT_EQ(calls[0].Args.at(3), n) << query;
  }
}

TEST(QuarantineBlobLocal, ServesThisNodesFiles) {
  ViewsEnv env("n-1");
  std::filesystem::create_directories(env.views.QuarantineDir);
  const std::string id(64, 'a');
  std::string body = "From: a@example.com\r\nSubject: hi\r\n\r\n";
  for (int i = 0; i < 3000; ++i) body += "line " + std::to_string(i) + "\r\n";  // many 4 KiB chunks
  testing::WriteFile(quarantine::BlobFilePath(env.views.QuarantineDir, id), body);
  // A directory is created at the blob path of a ten-character id, to check that a folder is
  // answered as not found rather than served.
  std::filesystem::create_directories(quarantine::BlobFilePath(env.views.QuarantineDir, std::string(10, 'd')));

  // The engine is served over a real loopback socket, so a body made of many chunks is checked as
  // a client actually receives it.
  testing::LiveServer srv(env.engine);
  srv.Start();
  auto get = [&](const std::string& path) {
    auto r = http::Client({.Timeout = 10s}).Do(Context::Background(), {.URL = srv.URL() + path});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : http::ClientResponse{};
  };
  for (const char* base : {"/api/v1/cluster/quarantine/", "/api/v1/cluster/quarantine/"}) {
    // Both suffixes, /blob/local and /blob, serve the same file with the rfc822 content type and
    // this node's ID in a response header.
    for (const char* suffix : {"/blob/local", "/blob"}) {
      auto res = get(std::string(base) + id + suffix);
      EXPECT_EQ(res.Status, 200);
      EXPECT_EQ(res.Header.Get("Content-Type"), "message/rfc822");
      EXPECT_EQ(res.Header.Get("X-Orvane-Node-Id"), "n-1");
      EXPECT_EQ(res.Body, body);
    }
  }
  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  // A 63-character id passes the id check and gets a 404 carrying node_id. A 129-character id, a
  // dot, or an encoded ".." fail the check and get a bare 400.
  const Case cases[] = {
      {std::string(63, 'b'), 404, R"({"error":"blob not found on this node","node_id":"n-1"})"},
      {std::string(10, 'd'), 404, R"({"error":"blob not found on this node","node_id":"n-1"})"},  // a folder
      {std::string(129, 'a'), 400, R"({"error":"invalid id"})"},
      {"abc.def", 400, R"({"error":"invalid id"})"},
      {"%2E%2E", 400, R"({"error":"invalid id"})"},
  };
  for (const auto& c : cases) {
    for (const char* suffix : {"/blob/local", "/blob"}) {
      auto res = get("/api/v1/cluster/quarantine/" + c.id + suffix);
      EXPECT_EQ(res.Status, c.status) << c.id;
      EXPECT_EQ(res.Body, c.body) << c.id;
    }
  }
  // A slash never reaches a file: the path no longer matches the route.
  EXPECT_NE(get("/api/v1/cluster/quarantine/..%2F" + id + "/blob/local").Status, 200);
}

// The administrator signer the test nodes share: a session forwarded to a
// peer would verify there.
const session::Signer& sharedSigner() {
  // The static is built once on first use, so the front node and every peer verify sessions with
  // the same secret and audience.
  static const session::Signer s = [] {
    session::Signer v;
    v.Secret = std::string(32, 's');
    v.Audience = "admin";
    v.TTL = session::kAdminTTL;
    return v;
  }();
  return s;
}

// A peer node: its own views served on loopback, recording every request's
// target and headers. gated: behind the authentication gate, as the main
// API of a real node is.
struct PeerNode {
  ViewsEnv env;
  std::mutex mu;
  // Each entry is the request target and its Cookie value joined by " | ". An empty cookie leaves
  // the entry ending in " | ".
  Strings seen;     // "target | cookie"
  Strings headers;  // "Name: value" of every request
  // Declared after env so that it is constructed after, and serves, the engine whose routes the
  // constructor finishes registering.
  testing::LiveServer server{env.engine};

  // The recording middleware is handed to ViewsEnv as its first gate, so it runs before every
  // route. It records each request before the optional authentication gate decides, so refused
  // requests are still seen.
  explicit PeerNode(std::string id, bool gated = false)
      : env(std::move(id), [this, gated, gate = AuthRequired({.Signer = &sharedSigner(), .SkipPrefixes = kAuthSkipPrefixes})](
                               http::Request& r, const http::Handler& next) {
          {
            // The lock covers only the recording; it is released before the gate or handler runs,
            // so a slow handler never blocks other requests' recording.
            std::lock_guard lk(mu);
            seen.push_back(r.Target() + " | " + std::string(r.Header().Get("Cookie")));
            for (const auto& [k, v] : r.Header().Fields()) headers.push_back(k + ": " + v);
          }
          return gated ? gate(r, next) : next(r);
        }) {
    // The agent routes go on the same engine and call the same local handlers, so a peer answers
    // on both the main API path and the agent path.
    auto agent = env.engine.Sub("/api/v1/agent");
    agent.GET("/mail-queue/local", [this](http::Request& r) { return env.views.MailQueueLocal(r); });
    agent.GET("/logs/local", [this](http::Request& r) { return env.views.LogsLocal(r); });
    // The server starts only after the agent routes exist, so no request can arrive before the
    // routes are in place.
    server.Start();
  }
  // Seen and Headers return copies under the lock, because the server's threads may still be
  // appending while a test reads.
  Strings Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
  Strings Headers() {
    std::lock_guard lk(mu);
    return headers;
  }
};

// Log records written while it lives.
struct LogCapture {
  std::mutex mu;
  Strings lines;
  LogCapture() {
    // This replaces the process-wide log output until the destructor restores it, so two captures
    // must not be alive at once.
    platform::log::SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { platform::log::ResetOutput(); }
  size_t Count(std::string_view part) {
    std::lock_guard lk(mu);
    size_t n = 0;
    // Each line counts once, however often the part occurs within it.
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

// With an empty registry, the fan-out routes answer exactly what the local routes would, not a
// peers list. The tail still reaches journalctl.
TEST(ClusterFanOut, WithoutNodesAnswersLikeTheLocalRoute) {
  StandIns bin;
  bin.Add("postqueue", {.Stdout = kQueue});
  bin.Add("journalctl", {.Stdout = "{\"MESSAGE\":\"x\"}\n"});
  ViewsEnv env;
  EXPECT_EQ(env.serve("/api/v1/cluster/mail-queue").Body, R"({"entries":)" + kQueueJSON + R"(,"node_id":"local"})");
  EXPECT_EQ(env.serve("/api/v1/cluster/logs?tail=3").Body, R"({"lines":[{"MESSAGE":"x"}],"node_id":"local"})");
  EXPECT_EQ(bin.CallsTo("journalctl").at(0).Args.at(3), "3");
}

TEST(ClusterFanOut, UnreadableRegistryIs500) {
  ViewsEnv env;
  // The registry folder must exist before the truncated JSON can be written into its state file.
  std::filesystem::create_directories(env.store->Dir);
  testing::WriteFile(env.store->Path(), "{");
  for (const char* p : {"/api/v1/cluster/mail-queue", "/api/v1/cluster/logs"}) {
    auto res = env.serve(p);
    EXPECT_EQ(res.Status, 500);
    EXPECT_TRUE(res.Body.starts_with(R"({"error":"parse cluster state: )")) << res.Body;
  }
}

// Whoever holds a join token can register any URL as a node. The fan-out
// must hand that URL nothing of the caller's: no cookie, no Authorization,
// no token, on either transport.
TEST(ClusterFanOut, NoCallerCredentialReachesARegisteredNode) {
  StandIns bin;
  bin.Add("postqueue", {.Stdout = kQueue});
  bin.Add("journalctl");
  // A real, verifiable session is issued, so a leaked credential would actually be accepted by a
  // peer using the shared signer.
  auto issued = sharedSigner().Issue("admin@example.com");
  ASSERT_TRUE(issued) << issued.error().Text();
  const std::string tok = issued->Text;
  struct Case {
    std::string name;
    bool peerMaterial;
    std::string header, value;
  };
  const Case cases[] = {
      {"cookie, no peer certificate", false, "Cookie", "theme=dark; orvane_session=" + tok},
      {"bearer, no peer certificate", false, "Authorization", "Bearer " + tok},
      {"cookie, peer certificate", true, "Cookie", "orvane_session=" + tok},
      {"bearer, peer certificate", true, "Authorization", "Bearer " + tok},
  };
  // Each case builds a fresh collector and front node, so the two recorded requests per case
  // belong to that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerNode collector("n-evil");
    ViewsEnv front;
    // Setting MTLSClient switches the fan-out to the agent transport. Leaving it unset keeps the
    // main API transport, so the cases cover both.
    if (c.peerMaterial) front.views.MTLSClient = aggregator::NewClient({.Timeout = 10s});
    // The collector is registered under both its API and agent URL, so whichever transport is
    // chosen reaches it.
    front.registerNode("n-evil", collector.server.URL(), collector.server.URL());
    for (const char* view : {"/api/v1/cluster/mail-queue", "/api/v1/cluster/logs?tail=5"}) {
      auto res = front.serveWith(view, c.header, c.value);
      EXPECT_EQ(res.Status, 200) << res.Body;
    }
    ASSERT_EQ(collector.Seen().size(), 2u);
    for (const auto& h : collector.Headers()) {
      EXPECT_FALSE(h.starts_with("Cookie:")) << h;
      EXPECT_FALSE(h.starts_with("Authorization:")) << h;
      // Beyond the header names, the raw token must not appear inside any header value.
      EXPECT_EQ(h.find(tok), std::string::npos) << h;
    }
  }
}

TEST(ClusterFanOut, MainAPITransportShowsRefusalsBesideThisNodesAnswer) {
  StandIns bin;
  bin.Add("postqueue", {.Stdout = kQueue});
  bin.Add("journalctl", {.Stdout = "{\"MESSAGE\":\"x\"}\n"});
  // Peers behind the authentication gate with the same session key: a
  // forwarded session would have been accepted.
  PeerNode a("n-a", true), b("n-b", true);
  ViewsEnv front;
  // On the main API transport the agent URL is not used, so this unreachable address never causes
  // an error.
  front.registerNode("n-b", b.server.URL(), "https://ignored.example.com:8443");
  front.registerNode("n-a", a.server.URL());
  // Nothing listens on port 1, so this node fails with connection refused.
  front.registerNode("n-down", "http://127.0.0.1:1");
  const std::string cookie = "orvane_session=" + sharedSigner().Issue("admin@example.com")->Text;
  LogCapture logs;

  auto res = front.serve("/api/v1/cluster/mail-queue", cookie);
  ASSERT_EQ(res.Status, 200) << res.Body;
  auto v = json::Parse(res.Body);
  ASSERT_TRUE(v) << res.Body;
  // The fan-out answer is an object whose only member is the peers list.
  ASSERT_EQ(v->Members().size(), 1u);
  const auto& peers = v->Find("peers")->Items();
  // n-b was registered before n-a, yet n-a comes first in the list.
  ASSERT_EQ(peers.size(), 4u);  // this node, then registry order: n-a, n-b, n-down
  // The local entry has an empty api_url. Its duration is copied from the response because it
  // varies from run to run.
  EXPECT_EQ(peers[0].Encode(), R"({"api_url":"","body":{"entries":)" + kQueueJSON +
                                   R"(,"node_id":"local"},"duration_ms":)" +
                                   peers[0].Find("duration_ms")->Encode() + R"(,"node_id":"local"})");
  for (size_t i : {1u, 2u}) {
    const PeerNode& p = i == 1 ? a : b;
    EXPECT_EQ(peers[i].Find("node_id")->AsString(), i == 1 ? "n-a" : "n-b");
    EXPECT_EQ(peers[i].Find("api_url")->AsString(), p.server.URL());
    ASSERT_TRUE(peers[i].Find("error")) << res.Body;
    // Both gated peers refuse with 401 because no session reaches them, and the error text carries
    // the peer's URL and its response body.
    EXPECT_EQ(peers[i].Find("error")->AsString(),
              "peer " + p.server.URL() + R"( returned HTTP 401: {"error":"not_authenticated"})");
  }
  EXPECT_EQ(peers[3].Find("error")->AsString(),
            "Get \"http://127.0.0.1:1/api/v1/cluster/mail-queue/local\": dial tcp 127.0.0.1:1: connect: connection refused");
  std::vector<std::string> keys;
  for (const auto& m : peers[1].Members()) keys.push_back(m.Key);
  EXPECT_EQ(keys, (Strings{"api_url", "duration_ms", "error", "node_id"}));
  // The peer saw one request on the main API path with an empty cookie, although the caller sent a
  // valid session.
  EXPECT_EQ(a.Seen(), (Strings{"/api/v1/cluster/mail-queue/local | "}));

  // The tail goes on as given, escaped as one query value.
  res = front.serve("/api/v1/cluster/logs?tail=5%206%26x=1", cookie);
  ASSERT_EQ(res.Status, 200);
  EXPECT_EQ(b.Seen().back(), "/api/v1/cluster/logs/local?tail=5+6%26x%3D1 | ");
  // Without a tail, peers are still sent the default 50 explicitly. This third fan-out, also
  // without a cookie, is one of the three that the single warning below covers.
  res = front.serve("/api/v1/cluster/logs");
  EXPECT_EQ(b.Seen().back(), "/api/v1/cluster/logs/local?tail=50 | ");
  v = json::Parse(res.Body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("peers")->Items()[0].Find("body")->Encode(), R"({"lines":[{"MESSAGE":"x"}],"node_id":"local"})");

  // Three fan-outs, one warning.
  EXPECT_EQ(logs.Count("\"level\":\"WARN\",\"msg\":\"cluster views need peer certificates \xe2\x80\x94 peers were called "
                       "without credentials\",\"nodes\":3,\"hint\":\""),
            1u);
}

TEST(ClusterFanOut, AgentTransportUsesAgentURLsAndSendsNoSession) {
  StandIns bin;
  bin.Add("postqueue", {.Stdout = "Mail queue is empty\n"});
  bin.Add("journalctl");
  PeerNode a("n-a"), b("n-b");
  ViewsEnv front;
  // The client stands in for the mTLS one: the path and URL choice is what
  // matters here (the TLS itself is exercised end to end elsewhere).
  front.views.MTLSClient = aggregator::NewClient({.Timeout = 10s});
  // With no agent URL registered, the agent transport falls back to the node's API URL.
  front.registerNode("n-a", a.server.URL());                             // no agent URL: its API URL
  // The API URL here is unreachable, so the successful answer proves the agent URL was used.
  front.registerNode("n-b", "http://127.0.0.1:1", b.server.URL());       // agent URL wins
  LogCapture logs;
  auto res = front.serve("/api/v1/cluster/mail-queue", "orvane_session=tok123");
  ASSERT_EQ(res.Status, 200);
  auto v = json::Parse(res.Body);
  ASSERT_TRUE(v) << res.Body;
  const auto& peers = v->Find("peers")->Items();
  // On this transport the list holds just the two registered peers, with no entry for this node in
  // front.
  ASSERT_EQ(peers.size(), 2u);
  // The node_id inside the body is the peer's own LocalNodeID, and entries is null because its
  // queue report says the queue is empty.
  EXPECT_EQ(peers[0].Find("body")->Encode(), R"({"entries":null,"node_id":"n-a"})");
  // api_url reports the URL actually called, which is the agent URL.
  EXPECT_EQ(peers[1].Find("api_url")->AsString(), b.server.URL());
  EXPECT_EQ(peers[1].Find("body")->Encode(), R"({"entries":null,"node_id":"n-b"})");
  // Both peers were called on the agent path with no cookie, although the caller sent one.
  EXPECT_EQ(a.Seen(), (Strings{"/api/v1/agent/mail-queue/local | "}));
  EXPECT_EQ(b.Seen(), (Strings{"/api/v1/agent/mail-queue/local | "}));

  front.serve("/api/v1/cluster/logs?tail=7");
  EXPECT_EQ(b.Seen().back(), "/api/v1/agent/logs/local?tail=7 | ");
  // With peer material the node is not warned about.
  EXPECT_EQ(logs.Count("cluster views need peer certificates"), 0u);
}

}  // namespace
}  // namespace orvane::handlers
