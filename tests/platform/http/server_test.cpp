// The server on a real loopback socket: limits, malformed input, time-outs,
// keep-alive, shutdown, file streaming and after-send actions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "internal/platform/http/client.hpp"
#include "internal/platform/http/server.hpp"
#include "tests/platform/http/testutil.hpp"

namespace orvane::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::RawConn;
using testing::RunningServer;
using testing::StatusOf;

// Client with the given options and a background context, so the call has no deadline of its own;
// any failure comes back in the Result.
Result<ClientResponse> get(const std::string& url, ClientOptions o = {}) {
  return Client(o).Do(Context::Background(), {.Method = "GET", .URL = url});
}

// Reflects the parsed request back so tests can check decoding: the query value arrives
// percent-decoded, Host is what the client sent, and TLS is 0 on a plain socket.
Response echo(Request& r) {
  auto res = Response::Text(200, r.Method() + " " + r.Path() + " q=" + r.Query("q") + " host=" + r.Host() +
                                     " tls=" + (r.TLS() ? "1" : "0") + " body=" + r.Body());
  res.Header.Set("X-Remote", r.RemoteAddr());
  res.Header.Set("X-Echo", std::string(r.Header().Get("X-Test")));
  return res;
}

TEST(Server, ServesRequestsThroughTheEngine) {
  Engine e;
  e.GET("/echo/:id", echo);
  e.POST("/echo/:id", echo);
  RunningServer s(e);
  // ASSERT so the rest never runs against a server that failed to listen.
  ASSERT_EQ(s.ListenError(), "");
  EXPECT_TRUE(s.Addr().starts_with("127.0.0.1:"));
  EXPECT_NE(s.Port(), 0);

  ClientRequest req{.Method = "POST", .URL = s.URL("/echo/7?q=a%20b"), .Body = "payload"};
  req.Header.Set("X-Test", "hello");
  auto res = Client().Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 200);
  // Path excludes the query, q=a%20b arrives as "a b", and the Host header equals the listen
  // address taken from the URL.
  EXPECT_EQ(res->Body, "POST /echo/7 q=a b host=" + s.Addr() + " tls=0 body=payload");
  EXPECT_EQ(res->Header.Get("Content-Type"), "text/plain; charset=utf-8");
  // The server fills in Content-Length from the body and adds a Date header itself.
  EXPECT_EQ(res->Header.Get("Content-Length"), std::to_string(res->Body.size()));
  EXPECT_TRUE(res->Header.Has("Date"));
  EXPECT_EQ(res->Header.Get("X-Echo"), "hello");
  EXPECT_TRUE(std::string(res->Header.Get("X-Remote")).starts_with("127.0.0.1:"));

  auto missing = get(s.URL("/nope"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, 404);
  EXPECT_EQ(missing->Body, "404 page not found");
}

// With no PanicRecovery in the chain the server still turns the exception into an empty 500; two
// rounds show one failure does not stop later requests.
TEST(Server, ExceptionWithoutRecoveryAnswers500AndServerGoesOn) {
  Engine e;
  e.GET("/boom", [](Request&) -> Response { throw std::runtime_error("kaboom"); });
  e.GET("/ok", [](Request&) { return Response::Text(200, "fine"); });
  RunningServer s(e);
  for (int i = 0; i < 2; ++i) {
    auto boom = get(s.URL("/boom"));
    ASSERT_TRUE(boom) << boom.error().Text();
    EXPECT_EQ(boom->Status, 500);
    EXPECT_EQ(boom->Body, "");
  }
  auto ok = get(s.URL("/ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Body, "fine");
}

TEST(Server, BodyLimitPerRoute) {
  Engine e;
  auto len = [](Request& r) { return Response::Text(200, std::to_string(r.Body().size())); };
  // Per-route limit of 16 bytes; /default falls back to kDefaultMaxBody.
  e.POST("/small", len, {.MaxBody = 16});
  e.POST("/default", len);
  RunningServer s(e);

  struct Case {
    std::string path;
    size_t size;
    int status;
    std::string body;
  };
  // Boundaries: exactly at a limit passes and one byte over gets 413. 17 bytes fail on /small yet
  // pass on /default.
  const Case cases[] = {
      {"/small", 16, 200, "16"},
      {"/small", 17, 413, R"({"error":"request body too large"})"},
      {"/default", 17, 200, "17"},
      {"/default", kDefaultMaxBody, 200, std::to_string(kDefaultMaxBody)},
      {"/default", kDefaultMaxBody + 1, 413, R"({"error":"request body too large"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    auto res = Client().Do(Context::Background(),
                           {.Method = "POST", .URL = s.URL(c.path), .Body = std::string(c.size, 'x')});
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Status, c.status);
    EXPECT_EQ(res->Body, c.body);
    // A refusal answers JSON and also closes the connection.
    if (c.status == 413) {
      EXPECT_EQ(res->Header.Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(res->Header.Get("Connection"), "close");
    }
  }
}

TEST(Server, ChunkedBodyOverTheLimitIs413AndClosed) {
  Engine e;
  e.POST("/small", [](Request& r) { return Response::Text(200, r.Body()); }, {.MaxBody = 16});
  RunningServer s(e);

  RawConn ok(s.Port());
  // Chunk sizes are hex: 5 + 6 = 11 decoded bytes, under the 16-byte limit.
  ok.Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  auto okRes = ok.ReadResponse();
  EXPECT_EQ(StatusOf(okRes), 200);
  EXPECT_EQ(BodyOf(okRes), "hello world");

  RawConn big(s.Port());
  // Each chunk is 0x10 = 16 bytes, within the limit alone, but together they make 32. The limit
  // counts the decoded total, not single chunks.
  big.Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n"
           "10\r\n0123456789abcdef\r\n0\r\n\r\n");
  bool closed = false;
  auto all = big.ReadAll(&closed);
  EXPECT_EQ(StatusOf(all), 413);
  EXPECT_EQ(BodyOf(all), R"({"error":"request body too large"})");
  EXPECT_TRUE(closed);
}

TEST(Server, MalformedRequestsGet400AndClose) {
  Engine e;
  e.GET("/", [](Request&) { return Response::Text(200, "root"); });
  RunningServer s(e);
  // Bad request line, unknown version, broken percent escapes in origin and absolute form, missing
  // or repeated Host, a header name with a space, and a non-numeric Content-Length. Each must get
  // 400 and a closed connection.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: x\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n",          // escape cut short
      "GET /a%?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://x/%g0 HTTP/1.1\r\n\r\n",               // absolute form, bad escape
      "GET / HTTP/1.1\r\n\r\n",                           // HTTP/1.1 without Host
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",      // two Hosts
      "GET / HTTP/1.1\r\nHost: x\r\nBad Header: 1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw);
    RawConn c(s.Port());
    ASSERT_TRUE(c.Connected());
    c.Send(raw);
    bool closed = false;
    auto all = c.ReadAll(&closed);
    EXPECT_EQ(StatusOf(all), 400);
    EXPECT_TRUE(closed);
  }
  // HTTP/1.0 needs no Host.
  RawConn c(s.Port());
  c.Send("GET / HTTP/1.0\r\n\r\n");
  bool closed = false;
  auto all = c.ReadAll(&closed);
  EXPECT_EQ(StatusOf(all), 200);
  EXPECT_EQ(BodyOf(all), "root");
  // HTTP/1.0 defaults to close unless the client asks for keep-alive.
  EXPECT_TRUE(closed);  // 1.0 without keep-alive
}

TEST(Server, OversizedHeadersGet431) {
  Engine e;
  e.GET("/", [](Request&) { return Response::Text(200, "root"); });
  // With a 4096-byte cap a 2000-byte header line fits, while 8000 bytes are answered 431 and
  // closed.
  RunningServer s(e, {.MaxHeaderBytes = 4096});
  RawConn small(s.Port());
  small.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_EQ(StatusOf(small.ReadResponse()), 200);

  RawConn big(s.Port());
  big.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8000, 'a') + "\r\n\r\n");
  bool closed = false;
  auto all = big.ReadAll(&closed);
  EXPECT_EQ(StatusOf(all), 431);
  EXPECT_TRUE(closed);
}

TEST(Server, ReadHeaderTimeoutClosesSilentAndIdleConnections) {
  Engine e;
  e.GET("/", [](Request&) { return Response::Text(200, "root"); });
  // The same 200 ms header deadline covers a connection that sends nothing, one that stops
  // mid-header and the wait for a next request after a kept-alive answer. All three end closed
  // with no bytes written.
  RunningServer s(e, {.ReadHeaderTimeout = 200ms});

  RawConn silent(s.Port());  // never sends a byte
  bool closed = false;
  EXPECT_EQ(silent.ReadAll(&closed), "");
  EXPECT_TRUE(closed);

  RawConn partial(s.Port());  // starts a header, never finishes it
  partial.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  closed = false;
  EXPECT_EQ(partial.ReadAll(&closed), "");
  EXPECT_TRUE(closed);

  RawConn idle(s.Port());  // one request, then idle on a kept-alive connection
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(idle.ReadResponse()), 200);
  closed = false;
  EXPECT_EQ(idle.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
}

TEST(Server, KeepAliveAndPipelining) {
  Engine e;
  e.GET("/n/:n", [](Request& r) { return Response::Text(200, r.Param("n")); });
  RunningServer s(e);
  RawConn c(s.Port());
  // Two requests in one write must be answered in order on the same connection.
  c.Send("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = c.ReadResponse();
  auto second = c.ReadResponse();
  EXPECT_EQ(BodyOf(first), "1");
  EXPECT_EQ(BodyOf(second), "2");
  // A client's Connection: close is echoed in the answer and the socket is closed after it.
  c.Send("GET /n/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  auto last = c.ReadAll(&closed);
  EXPECT_EQ(BodyOf(last), "3");
  EXPECT_NE(last.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(closed);

  RawConn old(s.Port());  // HTTP/1.0 asking for keep-alive
  // An HTTP/1.0 keep-alive request gets a 1.0 status line and Connection: keep-alive. The
  // connection stays open for the next request.
  old.Send("GET /n/4 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r4 = old.ReadResponse();
  EXPECT_TRUE(r4.starts_with("HTTP/1.0 200"));
  EXPECT_NE(r4.find("Connection: keep-alive"), std::string::npos);
  old.Send("GET /n/5 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(BodyOf(old.ReadResponse()), "5");
}

TEST(Server, ExpectContinueAndHead) {
  Engine e;
  e.POST("/up", [](Request& r) { return Response::Text(200, "got " + r.Body()); });
  // An Any route also answers HEAD, used below.
  e.Root().Any("/h", [](Request&) { return Response::Text(200, "twelve bytes"); });
  RunningServer s(e);

  RawConn c(s.Port());
  // The body is held back until the interim 100 Continue has been read.
  c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.ReadResponse();
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  c.Send("hello");
  auto final = c.ReadResponse();
  EXPECT_EQ(StatusOf(final), 200);
  EXPECT_EQ(BodyOf(final), "got hello");

  RawConn h(s.Port());
  h.Send("HEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto head = h.ReadAll();
  EXPECT_EQ(StatusOf(head), 200);
  // HEAD reports the 12-byte length of "twelve bytes" but sends no body.
  EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(head), "");
}

TEST(Server, BusyAddressFailsListen) {
  Engine e;
  RunningServer first(e);
  Server second(e, {.Addr = first.Addr()});
  auto st = second.Listen();
  ASSERT_FALSE(st);
  // A second bind on the busy address fails Listen rather than sharing the port.
  EXPECT_EQ(st.error().Text(), "listen tcp " + first.Addr() + ": bind: address already in use");

  Server noPort(e, {.Addr = "127.0.0.1"});
  auto st2 = noPort.Listen();
  ASSERT_FALSE(st2);
  // An address without a port is refused before any bind is tried.
  EXPECT_EQ(st2.error().Text(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

TEST(Server, ShutdownWaitsForInFlightRequest) {
  Engine e;
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  e.GET("/slow", [&](Request&) {
    entered.set_value();
    releaseF.wait();
    return Response::Text(200, "done");
  });
  RunningServer s(e);
  auto url = s.URL("/slow");
  // The client runs on its own thread because the handler blocks. Waiting for entered ensures
  // Shutdown starts while the request is inside the handler.
  auto client = std::async(std::launch::async, [url] { return get(url); });
  entered.get_future().wait();

  auto shut = std::async(std::launch::async, [&] {
    return s.Shutdown(Context::WithTimeout(Context::Background(), 10s));
  });
  // Shutdown cannot finish while the handler holds the request.
  EXPECT_EQ(shut.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  auto st = shut.get();
  EXPECT_TRUE(st) << st.error().Text();
  auto res = client.get();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "done");
  // An answer finished during shutdown carries Connection: close.
  EXPECT_EQ(res->Header.Get("Connection"), "close");
  // Join waits for the serving loop; after an orderly shutdown its result is success.
  s.Join();
  EXPECT_TRUE(s.ServeResult());
  // Nothing listens any more.
  RawConn after(s.Port());
  EXPECT_FALSE(after.Connected());
}

TEST(Server, ParkedHandlersLeaveTheOneThreadFree) {
  // One event-loop thread and no extra ones: twenty handlers wait (parked)
  // for a context the test ends, and meanwhile a plain route, an inline one
  // and a pipelined pair on a second connection are all answered.
  Engine e;
  // One cancellable context shared by all /wait handlers; WaitFor returns true when it ends by
  // cancellation, giving "released".
  Context release = Context::WithCancel(Context::Background());
  std::atomic<int> waiting{0};
  e.GET("/wait", [&](Request&) {
    ++waiting;
    bool ended = release.WaitFor(30s);
    return Response::Text(200, ended ? "released" : "timed out");
  });
  e.GET("/inline/:id", [](Request& r) { return Response::Text(200, "inline " + r.Param("id")); },
        {.Inline = true});
  e.GET("/plain", [](Request&) { return Response::Text(200, "plain"); });
  // A single event-loop thread and no workers, so every answer below depends on the parked
  // handlers giving that thread up.
  RunningServer s(e, {.Threads = 1, .Workers = 0});
  std::vector<std::future<Result<ClientResponse>>> held;
  for (int i = 0; i < 20; ++i)
    held.push_back(std::async(std::launch::async, [url = s.URL("/wait")] { return get(url); }));
  // Polls for at most 2000 × 5 ms = 10 s until all 20 handlers have started waiting.
  for (int i = 0; i < 2000 && waiting < 20; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting.load(), 20);

  auto plain = get(s.URL("/plain"));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->Body, "plain");
  RawConn c(s.Port());
  ASSERT_TRUE(c.Connected());
  c.Send("GET /inline/8 HTTP/1.1\r\nHost: x\r\n\r\nGET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r8 = c.ReadResponse();
  auto r9 = c.ReadResponse();
  EXPECT_TRUE(r8.ends_with("inline 8")) << r8;
  EXPECT_TRUE(r9.ends_with("plain")) << r9;
  // All 20 are still waiting after the other requests were answered.
  for (auto& h : held) EXPECT_EQ(h.wait_for(0s), std::future_status::timeout);

  // One Cancel wakes all twenty waits at once.
  release.Cancel();
  for (auto& h : held) {
    auto r = h.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Body, "released");
  }
}

TEST(Server, AHandlerThatBlocksItsThreadIsReplaced) {
  // A handler stuck in a wait that does not park (here a std::future) holds
  // the only event-loop thread; the server adds one, so other requests,
  // inline and plain, are still answered.
  Engine e;
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  e.GET("/hold", [&](Request&) {
    entered.set_value();
    releaseF.wait();
    return Response::Text(200, "held");
  });
  e.GET("/inline/:id", [](Request& r) { return Response::Text(200, "inline " + r.Param("id")); },
        {.Inline = true});
  e.GET("/plain", [](Request&) { return Response::Text(200, "plain"); });
  // One spare worker: the blocked handler keeps its thread, and the other requests must still get
  // through.
  RunningServer s(e, {.Threads = 1, .Workers = 1});
  auto held = std::async(std::launch::async, [url = s.URL("/hold")] { return get(url); });
  entered.get_future().wait();

  auto first = get(s.URL("/inline/7"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Body, "inline 7");
  auto plain = get(s.URL("/plain"));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->Body, "plain");
  // Other requests were answered while /hold still had no reply.
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

  release.set_value();
  auto h = held.get();
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->Body, "held");
}

TEST(Server, ShutdownPastGraceCancelsRequestsAndReportsDeadline) {
  Engine e;
  std::promise<void> entered;
  std::atomic<bool> sawCancel{false};
  e.GET("/stuck", [&](Request& r) {
    entered.set_value();
    // Ends early only if the server cancels the request context.
    sawCancel = r.Ctx().WaitFor(30s);
    return Response::Text(200, "late");
  });
  RunningServer s(e);
  auto url = s.URL("/stuck");
  auto client = std::async(std::launch::async, [url] { return get(url); });
  entered.get_future().wait();

  // The 100 ms grace runs out while the handler still waits. Shutdown then fails with a deadline
  // error and cancels the request.
  auto st = s.Shutdown(Context::WithTimeout(Context::Background(), 100ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));
  // The client sees an error, not the handler's late 200.
  auto res = client.get();  // the connection was dropped
  EXPECT_FALSE(res);
  s.Join();
  // Read after Join, so the handler has returned and stored the flag.
  EXPECT_TRUE(sawCancel);
}

TEST(Server, ClientGoingAwayCancelsTheRequestContext) {
  Engine e;
  std::promise<void> entered;
  std::promise<bool> cancelled;
  e.GET("/wait", [&](Request& r) {
    entered.set_value();
    cancelled.set_value(r.Ctx().WaitFor(10s));
    return Response::Text(200, "x");
  });
  RunningServer s(e);
  RawConn c(s.Port());
  c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  // Closing the socket mid-handler must cancel the request context within the 10 s the handler
  // waits.
  c.Close();
  EXPECT_TRUE(cancelled.get_future().get());
}

class FileServing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id so test processes running side by side do not
    // share it. TearDown removes it.
    dir_ = std::filesystem::temp_directory_path() / ("orvane-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "big.eml").string();
    // Fixed seed 7 gives the same 8 MiB (8 << 20) content on every run.
    std::mt19937 rng(7);
    content_.resize(8 << 20);  // far beyond any I/O buffer
    for (auto& ch : content_) ch = static_cast<char>(rng());
    std::ofstream(path_, std::ios::binary).write(content_.data(), static_cast<std::streamsize>(content_.size()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_, content_;
};

TEST_F(FileServing, StreamsLargeFilesAndAnswers500ForMissingOnes) {
  Engine e;
  e.Root().Any("/file", [&](Request&) {
    auto r = Response::File(200, path_, "message/rfc822");
    r.Header.Set("Content-Disposition", "attachment; filename=\"big.eml\"");
    return r;
  });
  // The expected answer is an empty 500 for the missing file, not the 200 the handler asked for.
  e.GET("/missing", [&](Request&) { return Response::File(200, path_ + ".nope", "message/rfc822"); });
  RunningServer s(e);

  auto res = get(s.URL("/file"));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Header.Get("Content-Type"), "message/rfc822");
  EXPECT_EQ(res->Header.Get("Content-Length"), std::to_string(content_.size()));
  EXPECT_EQ(res->Header.Get("Content-Disposition"), "attachment; filename=\"big.eml\"");
  // EXPECT_TRUE on the comparison, so a mismatch does not print 8 MiB into the log.
  EXPECT_TRUE(res->Body == content_);

  auto head = Client().Do(Context::Background(), {.Method = "HEAD", .URL = s.URL("/file")});
  ASSERT_TRUE(head);
  // HEAD keeps the file's full Content-Length but carries no body.
  EXPECT_EQ(head->Header.Get("Content-Length"), std::to_string(content_.size()));
  EXPECT_EQ(head->Body, "");

  auto missing = get(s.URL("/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, 500);
  EXPECT_EQ(missing->Body, "");
}

TEST(Server, AfterSendRunsOnceAfterTheClientHasTheAnswer) {
  Engine e;
  std::promise<void> clientHasIt;
  auto clientHasItF = clientHasIt.get_future().share();
  std::promise<bool> afterRan;
  std::atomic<int> runs{0};
  e.POST("/upgrade", [&](Request&) {
    // A 202 JSON answer whose AfterSend hook must run only after the client has it.
    auto r = ErrorJSON(202, "started");
    r.AfterSend = [&] {
      ++runs;
      // Waits for the client: were it run before the write, the client
      // would never get its answer in time.
      afterRan.set_value(clientHasItF.wait_for(10s) == std::future_status::ready);
    };
    return r;
  });
  RunningServer s(e);
  auto res = Client().Do(Context::Background(), {.Method = "POST", .URL = s.URL("/upgrade")});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 202);
  // Released only once the client holds the answer; the hook reports whether it saw this.
  clientHasIt.set_value();
  EXPECT_TRUE(afterRan.get_future().get());
  // After Stop the hook has run exactly once, not again.
  s.Stop();
  EXPECT_EQ(runs.load(), 1);
}

TEST(Server, AfterSendRunsWhenTheWriteFails) {
  Engine e;
  std::promise<void> entered, release, ran;
  auto releaseF = release.get_future().share();
  e.GET("/gone", [&](Request&) {
    entered.set_value();
    releaseF.wait();
    // 4 MiB is large enough that writing it to the closed socket fails instead of fitting in
    // buffers.
    auto r = Response::Text(200, std::string(4 << 20, 'x'));
    r.AfterSend = [&] { ran.set_value(); };
    return r;
  });
  RunningServer s(e);
  RawConn c(s.Port());
  c.Send("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  // The client leaves before the handler returns, so the write fails; the hook must still fire
  // within 10 s.
  c.Close();
  release.set_value();
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace orvane::platform::http
