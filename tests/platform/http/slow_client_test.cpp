// Clients that are slow or send too much: the header deadline, the body's
// progress deadline, slow connections never holding handler threads, and
// bodies over a route's limit refused without reading them whole.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/client.hpp"
#include "internal/platform/http/server.hpp"
#include "tests/platform/http/testutil.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::RawConn;
using testing::RunningServer;
using testing::StatusOf;

// Sends `data` one byte at a time, `gap` apart, until all is sent or the
// server closes; returns how many bytes went out.
size_t trickle(RawConn& c, std::string_view data, std::chrono::milliseconds gap) {
  size_t sent = 0;
  for (char ch : data) {
    if (c.PeerClosed() || !c.Send(std::string_view(&ch, 1))) break;
    ++sent;
    std::this_thread::sleep_for(gap);
  }
  return sent;
}

TEST(SlowClients, HeaderSentByteByByteIsCutAtTheHeaderDeadline) {
  Engine e;
  std::atomic<int> calls{0};
  e.GET("/", [&](Request&) {
    ++calls;
    return Response::Text(200, "root");
  });
  // Trickling as such is fine while the whole header arrives in time...
  {
    RunningServer s(e, {.ReadHeaderTimeout = 20s});
    RawConn c(s.Port());
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(trickle(c, head, 10ms), head.size());
    EXPECT_EQ(StatusOf(c.ReadResponse()), 200);
  }
  // ...but the deadline covers the whole header, not each byte: a header
  // that would take 10 s at 50 ms a byte is cut after 1 s, unanswered.
  RunningServer s(e, {.ReadHeaderTimeout = 1s});
  RawConn c(s.Port());
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n";
  size_t sent = trickle(c, head, 50ms);
  EXPECT_LT(sent, head.size());
  bool closed = false;
  EXPECT_EQ(c.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(calls.load(), 1);
}

TEST(SlowClients, StalledBodyIsCutAndNeverReachesTheHandler) {
  Engine e;
  std::atomic<int> calls{0};
  e.POST("/up", [&](Request& r) {
    ++calls;
    return Response::Text(200, std::to_string(r.Body().size()));
  });
  RunningServer s(e, {.ReadHeaderTimeout = 300ms});
  struct Case {
    std::string name, head, part;
  };
  const Case cases[] = {
      {"content-length", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", std::string(10, 'b')},
      {"chunked", "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n64\r\nabc"},
      {"expect-continue",
       "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.Port());
    ASSERT_TRUE(conn.Send(c.head + c.part));
    bool closed = false;
    auto all = conn.ReadAll(&closed);  // nothing more is ever sent
    EXPECT_TRUE(closed);
    EXPECT_EQ(StatusOf(all), c.name == "expect-continue" ? 100 : 0) << all;
    EXPECT_EQ(all.find("HTTP/1.1 200"), std::string::npos);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(SlowClients, BodyThatKeepsArrivingIsNotCut) {
  Engine e;
  e.POST("/up", [](Request& r) { return Response::Text(200, std::to_string(r.Body().size())); });
  // Twenty pieces 100 ms apart: the upload takes twice the deadline, but no
  // single wait comes near it.
  RunningServer s(e, {.ReadHeaderTimeout = 1s});
  const std::string piece(1000, 'p');
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    RawConn c(s.Port());
    ASSERT_TRUE(c.Send(chunked ? "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                               : "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n"));
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(c.Send(chunked ? "3e8\r\n" + piece + "\r\n" : piece)) << "piece " << i;
    }
    if (chunked) {
      ASSERT_TRUE(c.Send("0\r\n\r\n"));
    }
    auto res = c.ReadResponse();
    EXPECT_EQ(StatusOf(res), 200) << res;
    EXPECT_EQ(BodyOf(res), "20000");
  }
}

TEST(SlowClients, ManySlowConnectionsHoldNoHandlerThread) {
  Engine e;
  e.GET("/ping", [](Request&) { return Response::Text(200, "pong"); });
  e.POST("/up", [](Request& r) { return Response::Text(200, std::to_string(r.Body().size())); });
  RunningServer s(e, {.ReadHeaderTimeout = 60s, .Workers = 4});

  // 40 connections stuck in their header and 40 in their body, against 4
  // handler threads. Declared after the server: closed before it stops.
  std::vector<std::unique_ptr<RawConn>> inHeader, inBody;
  for (int i = 0; i < 40; ++i) {
    inHeader.push_back(std::make_unique<RawConn>(s.Port()));
    ASSERT_TRUE(inHeader.back()->Send("GET /ping HTTP/1.1\r\nHost: x\r\n"));
    inBody.push_back(std::make_unique<RawConn>(s.Port()));
    ASSERT_TRUE(inBody.back()->Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  }
  for (int i = 0; i < 8; ++i) {
    auto res = Client({.Timeout = 10s}).Do(Context::Background(), {.Method = "GET", .URL = s.URL("/ping")});
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Body, "pong");
  }
  // The slow ones were still connected while those were answered, and each
  // is still served once it goes on.
  for (size_t i = 0; i < inHeader.size(); ++i) {
    EXPECT_FALSE(inHeader[i]->PeerClosed()) << i;
    EXPECT_FALSE(inBody[i]->PeerClosed()) << i;
  }
  ASSERT_TRUE(inHeader[0]->Send("\r\n"));
  EXPECT_EQ(BodyOf(inHeader[0]->ReadResponse()), "pong");
  ASSERT_TRUE(inBody[0]->Send("defghij"));
  EXPECT_EQ(BodyOf(inBody[0]->ReadResponse()), "10");
  inHeader.clear();
  inBody.clear();
}

// A client that asks for a large answer and never reads it: the answer
// fills the socket buffers and stops moving. The connection is dropped after
// the write time-out, and the write never held a handler thread.
TEST(SlowClients, AnswerNobodyReadsIsDroppedAfterTheWriteTimeout) {
  orvane::testing::TempDir dir("orvane-write-timeout");
  const std::string big(32 << 20, 'b');  // far beyond both sockets' buffers
  orvane::testing::WriteFile(dir / "big.eml", big);
  Engine e;
  e.GET("/bytes", [&](Request&) { return Response::Bytes(200, "application/octet-stream", big); });
  e.GET("/file", [&](Request&) { return Response::File(200, dir / "big.eml", "message/rfc822"); });
  e.GET("/ping", [](Request&) { return Response::Text(200, "pong"); });
  for (const char* path : {"/bytes", "/file"}) {
    SCOPED_TRACE(path);
    RunningServer s(e, {.WriteTimeout = 500ms, .Workers = 1});
    RawConn c(s.Port(), 10s, 64 << 10);
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The only handler thread serves others while that answer is stuck.
    auto res = Client({.Timeout = 10s}).Do(Context::Background(), {.Method = "GET", .URL = s.URL("/ping")});
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Body, "pong");
    // The server lets go of the connection by itself: an orderly shutdown
    // has nothing left to wait for (without the time-out it would wait the
    // whole 20 s and fail).
    EXPECT_TRUE(s.Shutdown(Context::WithTimeout(Context::Background(), 20s)));
    // What was already in flight arrives, then the close; never the whole.
    bool closed = false;
    auto all = c.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(StatusOf(all), 200);
    EXPECT_LT(BodyOf(all).size(), big.size());
  }
}

TEST(SlowClients, AnswerReadSlowlyButSteadilyIsNotCut) {
  const std::string big(4 << 20, 'b');
  Engine e;
  e.GET("/bytes", [&](Request&) { return Response::Bytes(200, "application/octet-stream", big); });
  // 16 pieces of 256 KiB, 100 ms apart: the whole answer takes longer than
  // the write time-out, no single wait comes near it.
  RunningServer s(e, {.WriteTimeout = 1s});
  RawConn c(s.Port(), 10s, 64 << 10);
  ASSERT_TRUE(c.Send("GET /bytes HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string all;
  char buf[8192];
  for (size_t piece = 0;; piece += 256 << 10) {
    std::this_thread::sleep_for(100ms);
    ssize_t n = 0;
    while (all.size() < piece + (256 << 10) && (n = ::recv(c.Fd(), buf, sizeof buf, 0)) > 0)
      all.append(buf, static_cast<size_t>(n));
    if (n <= 0) break;
  }
  EXPECT_EQ(StatusOf(all), 200);
  EXPECT_EQ(BodyOf(all), big);
}

// Sends a request whose body is far over the route's limit from a thread of
// its own while the test reads the answer.
struct BigUpload {
  RawConn conn;
  std::atomic<bool> done{false}, failed{false};
  std::atomic<size_t> sentBody{0};
  std::thread sender;

  BigUpload(int port, bool chunked, size_t total) : conn(port) {
    sender = std::thread([this, chunked, total] {
      std::string head = "POST /small HTTP/1.1\r\nHost: x\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
      bool ok = conn.Send(head);
      const std::string piece(64 << 10, 'z');
      const std::string chunk = "10000\r\n" + piece + "\r\n";
      while (ok && sentBody < total) {
        ok = conn.Send(chunked ? chunk : piece);
        if (ok) sentBody += piece.size();
      }
      if (ok && chunked) ok = conn.Send("0\r\n\r\n");
      failed = !ok;
      done = true;
    });
  }
  ~BigUpload() {
    if (sender.joinable()) sender.join();
  }
};

TEST(OversizedBodies, ContentLengthOverTheLimitIsRefusedBeforeTheBody) {
  Engine e;
  std::atomic<int> calls{0};
  e.POST("/small", [&](Request&) {
    ++calls;
    return Response::Text(200, "stored");
  }, {.MaxBody = 1024});
  RunningServer s(e);
  const std::string tooLarge = R"({"error":"request body too large"})";

  // Only the header is sent: the answer needs none of the 100 MiB.
  for (bool expect : {false, true}) {
    SCOPED_TRACE(expect ? "with Expect: 100-continue" : "plain");
    RawConn c(s.Port());
    ASSERT_TRUE(c.Send(std::string("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n") +
                       (expect ? "Expect: 100-continue\r\n" : "") + "\r\n"));
    bool closed = false;
    auto all = c.ReadAll(&closed);
    EXPECT_EQ(StatusOf(all), 413) << all;  // and no "100 Continue" before it
    EXPECT_EQ(BodyOf(all), tooLarge);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(OversizedBodies, StreamedBodyOverTheLimitIsAnsweredBeforeTheClientIsDone) {
  Engine e;
  std::atomic<int> calls{0};
  e.POST("/small", [&](Request&) {
    ++calls;
    return Response::Text(200, "stored");
  }, {.MaxBody = 256 << 10});
  RunningServer s(e);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    constexpr size_t kTotal = size_t{256} << 20;
    BigUpload up(s.Port(), chunked, kTotal);
    bool closed = false;
    auto all = up.conn.ReadAll(&closed);
    EXPECT_EQ(StatusOf(all), 413) << all;
    EXPECT_EQ(BodyOf(all), R"({"error":"request body too large"})");
    EXPECT_TRUE(closed);
    up.sender.join();
    // The server stopped reading long before 256 MiB: the sender's writes
    // failed once the connection was gone.
    EXPECT_TRUE(up.failed);
    EXPECT_LT(up.sentBody.load(), kTotal);
  }
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace orvane::platform::http
