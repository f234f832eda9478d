// The cluster fan-out against real HTTP servers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/services/aggregator/aggregator.hpp"
#include "tests/support/live_server.hpp"

namespace orvane::aggregator {
namespace {

using namespace std::chrono_literals;
using orvane::testing::LiveServer;

// Builds a cluster node whose role defaults to "replica", one of the roles the Filters test
// matches on.
cluster::Node node(std::string id, std::string url, std::string role = "replica") {
  cluster::Node n;
  n.ID = std::move(id);
  n.APIURL = std::move(url);
  n.Role = std::move(role);
  return n;
}

// One peer: answers every request on /v/* with what the test chose and
// records what it saw.
struct Peer {
  http::Engine engine;
  // Declared before the server, which is stopped first: a handler still
  // running at the end of a test (the slow peer's) writes to them.
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD target cookie"
  // Constructed from engine, which is declared above it and so already exists when the server is
  // built.
  LiveServer server{engine};

  // GET and POST under /v/ both go through the same recording wrapper, and the routes are
  // registered before Start.
  explicit Peer(http::Handler h) {
    engine.Handle("GET", "/v/*rest", wrap(h));
    engine.Handle("POST", "/v/*rest", wrap(h));
    server.Start();
  }
  // The wrapper captures this, so every request is logged into this Peer's mu and seen. h is
  // copied into the lambda and outlives the constructor's argument.
  http::Handler wrap(http::Handler h) {
    return [this, h](http::Request& r) {
      {
        std::lock_guard lk(mu);
        // Each entry joins method, target and Cookie header with single spaces; a request without
        // a cookie leaves a trailing space, as the expectations show.
        seen.push_back(r.Method() + " " + r.Target() + " " + std::string(r.Header().Get("Cookie")));
      }
      return h(r);
    };
  }
  std::string URL() const { return server.URL(); }
};

// Gives a handler that replies to every request with the fixed status and JSON body.
http::Handler answer(int status, std::string body) {
  return [status, body](http::Request&) { return http::Response::JSON(status, body); };
}

TEST(FanOut, CallsEveryNodeAndKeepsOrder) {
  Peer a(answer(200, R"({"peer":"a"})")), b(answer(200, R"({"peer":"b"})"));
  // Results follow the order of the node list, not the order in which calls finish: n-b is listed
  // first, so results[0] is b.
  auto results = FanOut(Context::Background(), {node("n-b", b.URL()), node("n-a", a.URL())},
                        {.Path = "/v/mail-queue/local?x=1"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].NodeID, "n-b");
  EXPECT_EQ(results[0].APIURL, b.URL());
  EXPECT_FALSE(results[0].Err) << results[0].Err->Text();
  EXPECT_EQ(results[0].Body, R"({"peer":"b"})");
  EXPECT_EQ(results[1].NodeID, "n-a");
  EXPECT_EQ(results[1].Body, R"({"peer":"a"})");
  // Default method, the path appended as is, no cookie.
  EXPECT_EQ(a.seen, (std::vector<std::string>{"GET /v/mail-queue/local?x=1 "}));
  EXPECT_EQ(b.seen, (std::vector<std::string>{"GET /v/mail-queue/local?x=1 "}));
}

TEST(FanOut, BaseURLAndPathArePlainlyConcatenated) {
  Peer a(answer(200, "{}"));
  // The base URL ends in "/v" and the path is "/x", so the peer sees "/v/x": no slash is added or
  // removed between them.
  auto results = FanOut(Context::Background(), {node("n-a", a.URL() + "/v")}, {.Path = "/x", .Method = "POST"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].Err);
  EXPECT_EQ(a.seen, (std::vector<std::string>{"POST /v/x "}));
}

TEST(FanOut, Filters) {
  Peer p(answer(200, "{}"));
  std::vector<cluster::Node> nodes = {node("n-1", p.URL(), "replica"), node("local", p.URL(), "primary"),
                                      node("n-3", p.URL(), "primary"), node("n-4", p.URL(), "")};
  auto ids = [](const std::vector<PeerResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.NodeID);
    return out;
  };
  // With SkipSelf, only the node whose ID equals SkipSelfID is dropped, whatever its role.
  EXPECT_EQ(ids(FanOut(Context::Background(), nodes, {.Path = "/v/a", .SkipSelf = true, .SkipSelfID = "local"})),
            (std::vector<std::string>{"n-1", "n-3", "n-4"}));
  // Without SkipSelf the id is ignored.
  EXPECT_EQ(ids(FanOut(Context::Background(), nodes, {.Path = "/v/a", .SkipSelfID = "local"})).size(), 4u);
  // The role filter and the self-skip combine: "local" is a primary but is skipped, which leaves
  // only n-3.
  EXPECT_EQ(ids(FanOut(Context::Background(), nodes,
                       {.Path = "/v/a", .OnlyRoles = {"primary"}, .SkipSelf = true, .SkipSelfID = "local"})),
            (std::vector<std::string>{"n-3"}));
  // An empty string in OnlyRoles matches nodes with no role, so n-4 is kept next to the replica.
  EXPECT_EQ(ids(FanOut(Context::Background(), nodes, {.Path = "/v/a", .OnlyRoles = {"replica", ""}})),
            (std::vector<std::string>{"n-1", "n-4"}));
  // An empty node list yields an empty result list, not an error.
  EXPECT_TRUE(FanOut(Context::Background(), {}, {.Path = "/v/a"}).empty());
}

TEST(FanOut, ErrorAnswersCarryACutExcerpt) {
  struct Case {
    int status;
    std::string body, excerpt;
  };
  // Bodies longer than 200 bytes are cut to 200 and get "..." appended: 300 x's become 200 x's
  // plus "...", while exactly 200 bytes stay whole.
  const std::string b300(300, 'x'), b200(200, 'y');
  const Case cases[] = {
      {500, b300, std::string(200, 'x') + "..."},
      {400, b200, b200},  // exactly 200 bytes: nothing cut
      {404, R"({"error":"nope"})", R"({"error":"nope"})"},
  };
  for (const auto& c : cases) {
    Peer p(answer(c.status, c.body));
    auto results = FanOut(Context::Background(), {node("n-1", p.URL())}, {.Path = "/v/a"});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].Err) << c.status;
    EXPECT_EQ(results[0].Err->Text(), "peer " + p.URL() + " returned HTTP " + std::to_string(c.status) + ": " + c.excerpt);
    // A failing status leaves Body empty; the peer's answer appears only as the excerpt in the
    // error text.
    EXPECT_EQ(results[0].Body, "");
  }
  // 3xx and below are answers, not errors.
  Peer moved(answer(302, R"({"moved":true})"));
  auto results = FanOut(Context::Background(), {node("n-1", moved.URL())}, {.Path = "/v/a"});
  ASSERT_FALSE(results[0].Err);
  EXPECT_EQ(results[0].Body, R"({"moved":true})");
}

TEST(FanOut, AnswersAreCutAtFourMiB) {
  // The peer sends 4096 bytes more than kMaxPeerBody. The result is cut to exactly the limit and
  // still counts as a success.
  Peer p([](http::Request&) { return http::Response::Bytes(200, "application/json", std::string(kMaxPeerBody + 4096, 'z')); });
  auto results = FanOut(Context::Background(), {node("n-1", p.URL())}, {.Path = "/v/a"});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].Err) << results[0].Err->Text();
  EXPECT_EQ(results[0].Body.size(), kMaxPeerBody);
}

TEST(FanOut, APeerPastItsTimeLimitFailsAloneAndCallsRunConcurrently) {
  // The two quick peers each wait until both have been called: were the
  // calls made one after the other, the first would never be answered in
  // time.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each call counts itself and waits up to 10s for the other; "both":true comes back only if the
  // two handlers overlap in time.
  auto rendezvous = [&](http::Request&) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    bool both = cv.wait_for(lk, 10s, [&] { return arrived >= 2; });
    return http::Response::JSON(200, both ? R"({"both":true})" : R"({"both":false})");
  };
  Peer a(rendezvous), b(rendezvous);
  // The slow peer waits on its request context, so it returns either when the client gives up or
  // after 20s.
  Peer slow([](http::Request& r) {
    r.Ctx().WaitFor(20s);
    return http::Response::JSON(200, "{}");
  });
  auto results = FanOut(Context::Background(),
                        {node("n-a", a.URL()), node("n-slow", slow.URL()), node("n-b", b.URL())},
                        {.Path = "/v/a", .Timeout = 1500ms});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Body, R"({"both":true})");
  EXPECT_EQ(results[2].Body, R"({"both":true})");
  ASSERT_TRUE(results[1].Err);
  EXPECT_TRUE(results[1].Err->Is(kDeadlineExceeded)) << results[1].Err->Text();
  EXPECT_EQ(results[1].Err->Text(), "Get \"" + slow.URL() + "/v/a\": context deadline exceeded");
  EXPECT_GE(results[1].Duration, 1500ms);
}

TEST(FanOut, TransportFailuresAreResults) {
  // One node refuses the connection and the other uses a scheme the client does not speak. Both
  // come back as per-node errors that name the full URL, not as a failure of FanOut.
  auto results = FanOut(Context::Background(), {node("n-1", "http://127.0.0.1:1"), node("n-2", "ftp://x")},
                        {.Path = "/v/a"});
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].Err);
  EXPECT_EQ(results[0].Err->Text(),
            "Get \"http://127.0.0.1:1/v/a\": dial tcp 127.0.0.1:1: connect: connection refused");
  ASSERT_TRUE(results[1].Err);
  EXPECT_EQ(results[1].Err->Text(), "Get \"ftp://x/v/a\": unsupported protocol scheme \"ftp\"");
}

TEST(FanOut, TheCallerContextBoundsEveryCall) {
  Peer slow([](http::Request& r) {
    r.Ctx().WaitFor(20s);
    return http::Response::JSON(200, "{}");
  });
  // The caller's context is cancelled before FanOut starts, so the call fails with kCanceled even
  // though the per-call timeout is 30s.
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto results = FanOut(ctx, {node("n-1", slow.URL())}, {.Path = "/v/a", .Timeout = 30s});
  ASSERT_TRUE(results[0].Err);
  EXPECT_TRUE(results[0].Err->Is(kCanceled)) << results[0].Err->Text();
}

}  // namespace
}  // namespace orvane::aggregator
