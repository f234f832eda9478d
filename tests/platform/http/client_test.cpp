// The client against the real server: error texts, deadlines, cancellation,
// URL forms and the response size limit.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/platform/http/client.hpp"
#include "tests/platform/http/testutil.hpp"
#include "tests/support/ports.hpp"

namespace orvane::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::RunningServer;

// The port comes from FreeLoopbackPort and the test needs nothing to be listening there, so the
// dial fails. The whole error text is then pinned: the method word in capitalised form, the URL in
// quotes, the dial target and the connect failure, each separated by a colon.
TEST(Client, ConnectionRefusedText) {
  int port = orvane::testing::FreeLoopbackPort();
  auto url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  // No Method is given, so the request is a GET, and the error text opens with Get.
  auto res = Client().Do(Context::Background(), {.URL = url});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                    ": connect: connection refused");

  // The method word in the error follows the request, so POST is written as Post. Only the prefix
  // is checked, because the rest of the text is the same as in the GET case above.
  auto post = Client().Do(Context::Background(), {.Method = "POST", .URL = url});
  ASSERT_FALSE(post);
  EXPECT_TRUE(post.error().Text().starts_with("Post \"" + url + "\": dial tcp"));
}

// Each of these URLs fails before any connection is tried, and each error still carries the method
// word and the quoted URL.
TEST(Client, BadURLs) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"ftp://example.com/x", "Get \"ftp://example.com/x\": unsupported protocol scheme \"ftp\""},
      {"http:///x", "Get \"http:///x\": http: no Host in request URL"},
  };
  for (const auto& c : cases) {
    auto res = Client().Do(Context::Background(), {.URL = c.url});
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().Text(), c.want);
  }
  // An IPv6 host with no closing bracket fails while the URL is parsed. Its text opens with parse
  // and the quoted URL, with no method word. Only that prefix is pinned, because the parser's own
  // detail follows it.
  auto res = Client().Do(Context::Background(), {.URL = "http://[::1"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with("parse \"http://[::1\": ")) << res.error().Text();
}

// A server whose /slow handler holds the request until its client goes away.
class SlowServer : public ::testing::Test {
 protected:
  // Both handlers wait up to ten seconds on the request context. That is far longer than the 150ms
  // client limits used below, so every failure these tests see comes from the client giving up,
  // not from the server.
  SlowServer() {
    engine_.GET("/slow", [](Request& r) {
      r.Ctx().WaitFor(10s);
      return Response::Text(200, "slow");
    });
    // DELETE is added with the generic Handle, and the deadline test uses it to check that the
    // error text carries the Delete method word.
    engine_.Handle("DELETE", "/slow", [](Request& r) {
      r.Ctx().WaitFor(10s);
      return Response::Empty(204);
    });
    server_ = std::make_unique<RunningServer>(engine_);
  }

  Engine engine_;
  std::unique_ptr<RunningServer> server_;
};

// The limit here is the Client option Timeout, on a background context. It is reported with the
// same text and the same kDeadlineExceeded kind as a context deadline.
TEST_F(SlowServer, OwnTimeoutEndsTheExchange) {
  auto url = server_->URL("/slow");
  auto res = Client({.Timeout = 150ms}).Do(Context::Background(), {.URL = url});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Get \"" + url + "\": context deadline exceeded");
  EXPECT_TRUE(res.error().Is(kDeadlineExceeded));
}

TEST_F(SlowServer, ContextDeadlineEndsTheExchange) {
  auto url = server_->URL("/slow");
  auto ctx = Context::WithTimeout(Context::Background(), 150ms);
  // The client's one-hour Timeout is much longer than the context's 150ms, so the context deadline
  // ends the exchange first.
  auto res = Client({.Timeout = 1h}).Do(ctx, {.Method = "DELETE", .URL = url});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Delete \"" + url + "\": context deadline exceeded");
  EXPECT_TRUE(res.error().Is(kDeadlineExceeded));
}

TEST_F(SlowServer, CancellationAbortsTheExchange) {
  auto url = server_->URL("/slow");
  auto ctx = Context::WithCancel(Context::Background());
  // Do runs on a separate thread through std::async, so this thread can cancel the context while
  // the call is still waiting.
  auto call = std::async(std::launch::async, [&] { return Client().Do(ctx, {.URL = url}); });
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);  // still waiting for the answer
  ctx.Cancel();
  auto res = call.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "Get \"" + url + "\": context canceled");
  EXPECT_TRUE(res.error().Is(kCanceled));

  // An already ended context never dials.
  auto again = Client().Do(ctx, {.URL = url});
  // The context is still cancelled, so a second Do fails with kCanceled right away.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kCanceled));
}

TEST(Client, SendsMethodQueryHeadersAndBody) {
  Engine e;
  // The handler echoes each part of the request it received, so one response body shows how the
  // client encoded the method, the path, the query, a header, the Host and the body.
  e.Root().Any("/echo/*path", [](Request& r) {
    auto res = Response::Text(201, r.Method() + " " + r.Param("path") + " raw=" + r.RawQuery() +
                                       " a=" + r.Query("a") + " h=" + std::string(r.Header().Get("X-H")) +
                                       " host=" + r.Host() + " body=" + r.Body());
    res.Header.Add("X-Multi", "1");
    res.Header.Add("X-Multi", "2");
    return res;
  });
  RunningServer s(e);
  // Worked through: the path a%20b/c reaches the handler as "/a b/c"; the raw query stays
  // a=x%26y&b=2 while Query("a") decodes it to x&y; the #frag part is not sent at all.
  ClientRequest req{.Method = "PUT", .URL = s.URL("/echo/a%20b/c?a=x%26y&b=2#frag"), .Body = "{\"k\":1}"};
  req.Header.Set("X-H", "v");
  auto res = Client().Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 201);
  EXPECT_EQ(res->Body, "PUT /a b/c raw=a=x%26y&b=2 a=x&y h=v host=" + s.Addr() + " body={\"k\":1}");
  // Header lookup ignores case, and the two Add calls on the server side come back as two separate
  // values.
  EXPECT_EQ(res->Header.Values("x-multi").size(), 2u);
  EXPECT_FALSE(res->Truncated);

  // Setting Host by hand replaces only the Host header. The connection still goes to the server
  // given in the URL.
  req.Header.Set("Host", "primary.example:8080");  // explicit Host replaces the URL's
  auto proxied = Client().Do(Context::Background(), req);
  ASSERT_TRUE(proxied);
  EXPECT_NE(proxied->Body.find("host=primary.example:8080 "), std::string::npos);
}

TEST(Client, IPv6Literal) {
  Engine e;
  e.GET("/where", [](Request& r) { return Response::Text(200, r.Host() + " " + r.RemoteAddr().substr(0, 6)); });
  RunningServer s(e, {.Addr = "[::1]:0"});
  // The test skips when the server cannot bind to the IPv6 loopback, instead of failing.
  if (!s.ListenError().empty()) GTEST_SKIP() << "no IPv6 loopback: " << s.ListenError();
  EXPECT_TRUE(s.Addr().starts_with("[::1]:"));
  auto res = Client().Do(Context::Background(), {.URL = "http://" + s.Addr() + "/where"});
  ASSERT_TRUE(res) << res.error().Text();
  // RemoteAddr is cut to its first six characters, which for a loopback IPv6 peer is "[::1]:".
  // This keeps the client's changing port out of the comparison.
  EXPECT_EQ(res->Body, s.Addr() + " [::1]:");
}

TEST(Client, MaxResponseBodyTruncates) {
  Engine e;
  e.GET("/hundred", [](Request&) { return Response::Text(200, std::string(100, 'z')); });
  e.GET("/chunky", [](Request&) { return Response::Text(200, std::string(300000, 'q')); });
  RunningServer s(e);
  struct Case {
    std::string path;
    size_t max, wantSize;
    bool truncated;
  };
  // A limit of 0 means no limit. A body exactly as long as the limit counts as not truncated, and
  // a body one byte longer does. The 300000-byte body checks that the cut still lands on the exact
  // byte count with a larger body.
  const Case cases[] = {
      {"/hundred", 10, 10, true},
      {"/hundred", 99, 99, true},
      {"/hundred", 100, 100, false},
      {"/hundred", 0, 100, false},
      {"/chunky", 70000, 70000, true},
      {"/chunky", 0, 300000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " max " + std::to_string(c.max));
    auto res = Client({.MaxResponseBody = c.max}).Do(Context::Background(), {.URL = s.URL(c.path)});
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Body.size(), c.wantSize);
    EXPECT_EQ(res->Truncated, c.truncated);
  }
}

}  // namespace
}  // namespace orvane::platform::http
