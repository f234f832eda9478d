// Forwarding to a real primary on loopback: what reaches the primary, what
// comes back, and how an unreachable or slow primary is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/http/client.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/proxy/proxy.hpp"
#include "tests/support/live_server.hpp"

namespace orvane::proxy {
namespace {

namespace http = platform::http;
using testing::LiveServer;

// Reports this node as a replica on every call and always returns the URL given at construction,
// so every gated write is forwarded there.
class FixedPrimary : public PrimaryResolver {
 public:
  explicit FixedPrimary(std::string url) : url_(std::move(url)) {}
  Result<bool> IsReplica(const Context&) override { return true; }
  Result<std::string> PrimaryURL(const Context&) override { return url_; }

 private:
  std::string url_;
};

// What the primary saw of one request.
struct Seen {
  // The raw path and query are kept as received, so tests can check how the replica joined and
  // escaped them.
  std::string method, rawPath, rawQuery, host, remote, body;
  http::Headers headers;
};

// The primary: answers every request on every path after recording it.
class Primary {
 public:
  // The primary routes only the four write methods, each on every path.
  Primary() {
    for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) {
      engine_.Handle(m, "/*path", [this](http::Request& req) {
        {
          std::lock_guard lk(mu_);
          // The request is recorded under mu_ before the optional wait, so a held request already
          // shows up in SeenRequests.
          seen_.push_back(Seen{req.Method(), req.RawPath(), req.RawQuery(), req.Host(), req.RemoteAddr(),
                               req.Body(), req.Header()});
        }
        // X-Slow holds the handler for up to 30 s until Release sets released_. The predicate also
        // covers a Release that happened before the wait began.
        if (req.Header().Get("X-Slow") == "yes") {
          std::unique_lock lk(mu_);
          cv_.wait_for(lk, std::chrono::seconds(30), [this] { return released_; });
        }
        // The body contains a NUL byte, so its length of 18 is given explicitly; a pointer-only
        // constructor would stop at the NUL.
        http::Response res = http::Response::Bytes(201, "application/x-test", std::string("stored\0on primary\xff", 18));
        // The two Set-Cookie values check that repeated headers come back separately. Keep-Alive
        // and Proxy-Authenticate are hop-by-hop headers that the replica must not pass back.
        res.Header.Add("X-Primary", "yes");
        res.Header.Add("Set-Cookie", "a=1; Path=/");
        res.Header.Add("Set-Cookie", "b=2; Path=/");
        res.Header.Add("Keep-Alive", "timeout=5");
        res.Header.Add("Proxy-Authenticate", "Basic");
        return res;
      });
    }
    server_ = std::make_unique<LiveServer>(engine_);
    server_->Start();
  }
  // Release runs first so that a handler still waiting on cv_ returns and does not hold up Stop.
  ~Primary() {
    Release();
    server_->Stop();
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string URL() const { return server_->URL(); }
  std::string Addr() const { return server_->Addr(); }
  // Returns a copy taken under the lock, so the caller can read it while handlers keep appending.
  std::vector<Seen> SeenRequests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  http::Engine engine_;
  std::unique_ptr<LiveServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
};

// The replica: the gate in front of local handlers that must never run.
class Replica {
 public:
  // Installs the gate for writes under /api/v1/domains ahead of local handlers for GET, POST, PUT
  // and DELETE. Any run of those handlers means a request got past the gate.
  explicit Replica(std::string primaryURL, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    engine_.Use(WriteMethods(Config{.Prefixes = {"/api/v1/domains"}, .Timeout = timeout},
                             std::make_shared<FixedPrimary>(std::move(primaryURL))));
    for (const char* m : {"GET", "POST", "PUT", "DELETE"}) {
      engine_.Handle(m, "/*path", [this](http::Request&) {
        ++localRuns;
        return http::Response::Text(200, "local");
      });
    }
    server_ = std::make_unique<LiveServer>(engine_);
    server_->Start();
  }
  ~Replica() { server_->Stop(); }

  // Targets are relative to the replica. The client's 20 s context bounds the whole exchange,
  // which is longer than the gate's default of 10 s.
  Result<http::ClientResponse> Do(http::ClientRequest r) {
    r.URL = server_->URL() + r.URL;
    return http::Client().Do(Context::WithTimeout(Context::Background(), std::chrono::seconds(20)), r);
  }
  // Serves a hand-built request in process, without the network, so TLS, the peer address and a
  // missing Host can be set directly.
  http::Response ServeDirect(http::Request& req) { return engine_.Serve(req); }
  std::string Addr() const { return server_->Addr(); }

  // Atomic because handlers run on server threads while the test thread reads the count.
  std::atomic<int> localRuns{0};

 private:
  http::Engine engine_;
  std::unique_ptr<LiveServer> server_;
};

TEST(Forwarding, RequestReachesThePrimaryWithForwardingHeadersAndTheAnswerComesBack) {
  Primary primary;
  // The base URL has its own path and query, which must be merged into each forwarded request.
  Replica replica(primary.URL() + "/base?token=abc");

  http::ClientRequest req;
  req.Method = "POST";
  req.URL = "/api/v1/domains/7/x%2Fy?x=1&y=a%20b";
  // The length of 31 is explicit because the body contains a NUL byte.
  req.Body = std::string("{\"name\":\"example.org\"}\0\xff binary", 31);
  req.Header.Add("Cookie", "orvane_session=tok.en; other=1");
  req.Header.Add("Authorization", "Bearer abc.def");
  req.Header.Add("X-Forwarded-For", "203.0.113.7");
  req.Header.Add("Content-Type", "application/json");
  req.Header.Add("X-Custom", "one");
  req.Header.Add("X-Custom", "two");
  // Connection names X-Drop-Me, so that header must go along with the standard hop-by-hop headers.
  // Te is cut down to trailers.
  req.Header.Add("Connection", "keep-alive, X-Drop-Me");
  req.Header.Add("X-Drop-Me", "secret");
  req.Header.Add("Keep-Alive", "timeout=5");
  req.Header.Add("Proxy-Authorization", "Basic Zm9v");
  req.Header.Add("Te", "trailers, deflate");
  req.Header.Add("Upgrade", "websocket");

  auto res = replica.Do(req);
  ASSERT_TRUE(res) << res.error().Text();
  // No local run means the gate answered the request itself, with the primary's reply.
  EXPECT_EQ(replica.localRuns.load(), 0);

  // What came back: the primary's status, headers and body.
  EXPECT_EQ(res->Status, 201);
  EXPECT_EQ(res->Body, std::string("stored\0on primary\xff", 18));
  EXPECT_EQ(res->Header.Get("Content-Type"), "application/x-test");
  EXPECT_EQ(res->Header.Get("X-Primary"), "yes");
  EXPECT_EQ(res->Header.Values("Set-Cookie"), (std::vector<std::string_view>{"a=1; Path=/", "b=2; Path=/"}));
  EXPECT_FALSE(res->Header.Has("Keep-Alive"));
  EXPECT_FALSE(res->Header.Has("Proxy-Authenticate"));

  auto seen = primary.SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  // /base is prefixed and %2F stays escaped instead of becoming a slash. The base query comes
  // first, joined to the request's query with &.
  EXPECT_EQ(s.rawPath, "/base/api/v1/domains/7/x%2Fy");
  EXPECT_EQ(s.rawQuery, "token=abc&x=1&y=a%20b");
  // Host is rewritten to the primary's address and does not stay the replica's.
  EXPECT_EQ(s.host, primary.Addr());
  EXPECT_EQ(s.body, req.Body);
  EXPECT_EQ(s.headers.Get("X-Forwarded-Proto"), "http");
  EXPECT_EQ(s.headers.Values("X-Forwarded-For"), (std::vector<std::string_view>{"203.0.113.7, 127.0.0.1"}));
  EXPECT_EQ(s.headers.Get("X-Orvane-Proxied-From"), replica.Addr());
  EXPECT_EQ(s.headers.Get("Cookie"), "orvane_session=tok.en; other=1");
  EXPECT_EQ(s.headers.Get("Authorization"), "Bearer abc.def");
  EXPECT_EQ(s.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(s.headers.Values("X-Custom"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(s.headers.Get("Te"), "trailers");
  for (const char* gone : {"X-Drop-Me", "Keep-Alive", "Proxy-Authorization", "Upgrade"})
    EXPECT_FALSE(s.headers.Has(gone)) << gone;
}

// An empty base or a base of / adds nothing to the path. A trailing slash on the base is not
// doubled. The base query comes before the request query.
TEST(Forwarding, PathJoinAndQueryMerge) {
  Primary primary;
  struct Case {
    std::string base, target, wantPath, wantQuery;
  };
  const std::vector<Case> cases = {
      {"", "/api/v1/domains", "/api/v1/domains", ""},
      {"/", "/api/v1/domains/3", "/api/v1/domains/3", ""},
      {"/base/", "/api/v1/domains?x=1", "/base/api/v1/domains", "x=1"},
      {"/base?k=v", "/api/v1/domains", "/base/api/v1/domains", "k=v"},
      {"/a/b?k=v&l=w", "/api/v1/domains?x=1", "/a/b/api/v1/domains", "k=v&l=w&x=1"},
  };
  // A new Replica is built per case because the primary URL is fixed at construction. All cases
  // share one primary, so seen keeps the order of the cases.
  for (const auto& c : cases) {
    Replica replica(primary.URL() + c.base);
    http::ClientRequest req;
    req.Method = "PUT";
    req.URL = c.target;
    auto res = replica.Do(req);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Status, 201) << c.base;
  }
  auto seen = primary.SeenRequests();
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].method, "PUT");
    EXPECT_EQ(seen[i].rawPath, cases[i].wantPath) << cases[i].base << " + " << cases[i].target;
    EXPECT_EQ(seen[i].rawQuery, cases[i].wantQuery) << cases[i].base << " + " << cases[i].target;
  }
}

// A plain connection keeps the incoming X-Forwarded-Proto, while a TLS connection forces https.
// The client IP chosen from the headers leads X-Forwarded-For, and the peer address follows it.
TEST(Forwarding, ProtoAndOriginHeadersFollowTheIncomingRequest) {
  Primary primary;
  Replica replica(primary.URL());

  // Over plain HTTP with a proxy's X-Forwarded-Proto in front of us.
  http::ClientRequest viaProxy;
  viaProxy.Method = "DELETE";
  viaProxy.URL = "/api/v1/domains/9";
  viaProxy.Header.Add("X-Forwarded-Proto", "https");
  viaProxy.Header.Add("X-Real-IP", "198.51.100.4");
  ASSERT_TRUE(replica.Do(viaProxy));

  // Straight into the engine: TLS, no Host, a v6 peer.
  http::Request direct("POST", "/api/v1/domains");
  direct.SetTLS(true);
  direct.SetRemoteAddr("[2001:db8::5]:4000");
  // The connection is TLS, so this incoming http value must be overridden with https.
  direct.Header().Add("X-Forwarded-Proto", "http");
  direct.SetBody("{}");
  http::Response res = replica.ServeDirect(direct);
  EXPECT_EQ(res.Status, 201);

  auto seen = primary.SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.Get("X-Forwarded-Proto"), "https");
  EXPECT_EQ(seen[0].headers.Get("X-Forwarded-For"), "198.51.100.4, 127.0.0.1");
  EXPECT_EQ(seen[0].headers.Get("X-Real-IP"), "198.51.100.4");
  EXPECT_EQ(seen[1].headers.Get("X-Forwarded-Proto"), "https");
  // There is no incoming forwarding header, so both entries are the v6 peer, written without
  // brackets or port.
  EXPECT_EQ(seen[1].headers.Get("X-Forwarded-For"), "2001:db8::5, 2001:db8::5");
  // The direct request has no Host, and the proxied-from header falls back to local.
  EXPECT_EQ(seen[1].headers.Get("X-Orvane-Proxied-From"), "local");
  EXPECT_EQ(seen[1].host, primary.Addr());
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(replica.localRuns.load(), 0);
}

// The local handler answers this request and the primary records nothing.
TEST(Forwarding, ReadsAreNeverForwarded) {
  Primary primary;
  Replica replica(primary.URL());
  http::ClientRequest req;
  req.URL = "/api/v1/domains";
  auto res = replica.Do(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Body, "local");
  EXPECT_TRUE(primary.SeenRequests().empty());
}

// The server starts and stops inside the block, so by the time it is used the address points at a
// closed port.
TEST(Forwarding, RefusedConnectionGivesTheProxyFailureForm) {
  std::string addr;
  {
    // A port that was just free: nothing listens there any more.
    http::Engine idle;
    LiveServer s(idle);
    s.Start();
    addr = s.Addr();
  }
  std::string url = "http://" + addr;
  Replica replica(url);
  http::ClientRequest req;
  req.Method = "POST";
  req.URL = "/api/v1/domains";
  auto res = replica.Do(req);
  // The client call succeeds because the replica itself answered. The failure is carried in the
  // 503 JSON body, with keys in the order error, reason, detail, primary, hint.
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 503);
  EXPECT_EQ(res->Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(res->Body, R"({"error":"cluster_write_blocked","reason":"primary_unreachable","detail":"dial tcp )" +
                           addr + R"(: connect: connection refused","primary":")" + url +
                           R"(","hint":"Promote a peer to PG primary."})");
  EXPECT_EQ(replica.localRuns.load(), 0);
}

// These URLs pass the gate's parse step and fail only when the forward is attempted, which gives
// the same 503 form. The quotes in the detail are JSON-escaped.
TEST(Forwarding, UnusableSchemeGivesTheProxyFailureForm) {
  struct Case {
    std::string url, detail;
  };
  const std::vector<Case> cases = {
      {"ftp://10.0.0.5/", R"(unsupported protocol scheme \"ftp\")"},
      {"primary.local:8080", R"(unsupported protocol scheme \"primary.local\")"},
      {"/just/a/path", R"(unsupported protocol scheme \"\")"},
      {"http:///nohost", "http: no Host in request URL"},
  };
  for (const auto& c : cases) {
    Replica replica(c.url);
    http::ClientRequest req;
    req.Method = "POST";
    req.URL = "/api/v1/domains";
    auto res = replica.Do(req);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Body, R"({"error":"cluster_write_blocked","reason":"primary_unreachable","detail":")" + c.detail +
                             R"(","primary":")" + c.url + R"(","hint":"Promote a peer to PG primary."})")
        << c.url;
  }
}

TEST(Forwarding, SlowPrimaryIsCutOffAtTheTimeout) {
  Primary primary;
  // The 300 ms forwarding timeout is far below both the primary's 30 s hold and the client's 20 s
  // limit.
  Replica replica(primary.URL(), std::chrono::milliseconds(300));
  http::ClientRequest req;
  req.Method = "PATCH";
  req.URL = "/api/v1/domains/1";
  req.Header.Add("X-Slow", "yes");
  // The primary holds the request for up to 30 s; only the gate's deadline
  // can end the exchange before the client's own 20 s limit.
  auto res = replica.Do(req);
  // Releasing here lets the held primary handler finish now instead of at destruction.
  primary.Release();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 503);
  EXPECT_EQ(res->Body, R"({"error":"cluster_write_blocked","reason":"primary_unreachable","detail":"context deadline exceeded","primary":")" +
                           primary.URL() + R"(","hint":"Promote a peer to PG primary."})");
  // The primary did receive the request, so the deadline ended the wait for the answer, not the
  // sending.
  EXPECT_EQ(primary.SeenRequests().size(), 1u);
  EXPECT_EQ(replica.localRuns.load(), 0);
}

}  // namespace
}  // namespace orvane::proxy
