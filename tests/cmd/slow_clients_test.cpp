// orvane-api against slow and oversized clients, end to end: the default
// 10 s header deadline, slow connections beside normal traffic, and the
// body limits of the real routes answered without reading past them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/http/testutil.hpp"
#include "tests/support/apiserver.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::BodyOf;
using platform::http::testing::RawConn;
using platform::http::testing::StatusOf;

const std::string kTooLarge = R"({"error":"request body too large"})";

class SlowClientsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    db_ = std::make_unique<TestDatabase>();
    api_ = std::make_unique<ApiServer>(db_->DSN());
    ASSERT_TRUE(api_->WaitReady()) << api_->Proc().Stderr();
    auto c = api_->SetupAndSignIn();
    ASSERT_TRUE(c) << c.error().Text();
    cookie_ = *c;
  }
  std::string post(const std::string& path, const std::string& extra) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ + "\r\n" + extra + "\r\n";
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ApiServer> api_;
  std::string cookie_;
};

TEST_F(SlowClientsApi, HeaderDeadlineIsTenSecondsAndSlowClientsDoNotBlockOthers) {
  // 40 connections that never finish their header, and one that sends its
  // header a byte every 500 ms (a minute's worth).
  std::vector<std::unique_ptr<RawConn>> stuck;
  for (int i = 0; i < 40; ++i) {
    stuck.push_back(std::make_unique<RawConn>(api_->Port()));
    ASSERT_TRUE(stuck.back()->Send("GET /api/v1/domains HTTP/1.1\r\nHost: x\r\n"));
  }
  RawConn trickler(api_->Port());
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(80, 'a') + "\r\n\r\n";
  std::atomic<size_t> sent{0};
  std::thread t([&] {
    for (char ch : head) {
      if (trickler.PeerClosed() || !trickler.Send(std::string_view(&ch, 1))) break;
      ++sent;
      std::this_thread::sleep_for(500ms);
    }
  });
  // Meanwhile ordinary requests, database-backed ones included, are served.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(api_->Do("GET", "/healthz").Status, 200);
    EXPECT_EQ(api_->Do("GET", "/api/v1/domains", {}, cookie_).Status, 200);
  }
  for (auto& c : stuck) EXPECT_FALSE(c->PeerClosed());
  t.join();
  // Cut at the deadline, long before the header was complete (about 20 of
  // its 120 bytes), and never answered.
  EXPECT_LT(sent.load(), head.size() / 2);
  bool closed = false;
  EXPECT_EQ(trickler.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  // The stuck ones met the same deadline.
  for (auto& c : stuck) EXPECT_TRUE(c->PeerClosed());
}

TEST_F(SlowClientsApi, BodiesOverTheRouteLimitAreRefusedEarly) {
  struct Case {
    std::string path;
    size_t limit;
    bool chunked;  // also stream a chunked body past the limit
  };
  // The chunked path is the same for every limit; 96 MiB of it through a
  // Debug build would only cost time.
  const Case cases[] = {
      {"/api/v1/quarantine", size_t{96} << 20, false},
      {"/api/v1/dmarc/ingest", size_t{16} << 20, true},
      {"/api/v1/domains", size_t{1} << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A declared length one byte over the limit: answered from the header.
    {
      RawConn conn(api_->Port());
      ASSERT_TRUE(conn.Send(post(c.path, "Content-Type: application/json\r\nContent-Length: " +
                                             std::to_string(c.limit + 1) + "\r\n")));
      bool closed = false;
      auto all = conn.ReadAll(&closed);
      EXPECT_EQ(StatusOf(all), 413) << all;
      EXPECT_EQ(BodyOf(all), kTooLarge);
      EXPECT_TRUE(closed);
    }
    // A chunked body of limit + 32 MiB (more than the socket buffers and
    // the closing server's drain can take): answered at the limit while the
    // client still has megabytes to send; its writes then fail.
    if (c.chunked) {
      RawConn conn(api_->Port(), 60s);
      std::atomic<bool> failed{false};
      std::atomic<size_t> sentBody{0};
      const size_t total = c.limit + (size_t{32} << 20);
      std::thread sender([&] {
        bool ok = conn.Send(post(c.path, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
        const std::string chunk = "100000\r\n" + std::string(1 << 20, 'z') + "\r\n";
        while (ok && sentBody < total) {
          ok = conn.Send(chunk);
          if (ok) sentBody += 1 << 20;
        }
        if (ok) ok = conn.Send("0\r\n\r\n");
        failed = !ok;
      });
      bool closed = false;
      auto all = conn.ReadAll(&closed);
      sender.join();
      EXPECT_EQ(StatusOf(all), 413) << all.substr(0, 200);
      EXPECT_EQ(BodyOf(all), kTooLarge);
      EXPECT_TRUE(failed);
      EXPECT_LT(sentBody.load(), total);
    }
  }
  // The server is still there and serving.
  EXPECT_EQ(api_->Do("GET", "/api/v1/domains", {}, cookie_).Status, 200);
}

}  // namespace
}  // namespace orvane::testing
