// orvane-api's metrics listener, end to end: a known set of requests on the
// main listener shows up in the scrape under the route patterns with exact
// counts, the exposition is well formed, and /metrics exists only on its own
// listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/apiserver.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// A loopback socket bound to a free port; listening when asked (to make
// the port busy).
struct PortHolder {
  int fd = -1, port = 0;
  explicit PortHolder(bool listen) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (listen && ::listen(fd, 1) != 0))
      throw std::runtime_error("no free port");
    port = ntohs(a.sin_port);
  }
  ~PortHolder() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Samples of one scrape by their full series text ("name{labels}"); the
// HELP and TYPE lines by family name, each of which must come once.
struct Scrape {
  std::map<std::string, double> Samples;
  std::map<std::string, std::string> Types;
  std::vector<std::string> Problems;

  double operator[](const std::string& series) const {
    auto it = Samples.find(series);
    return it == Samples.end() ? 0 : it->second;
  }
};

Scrape parse(const std::string& text) {
  Scrape s;
  std::set<std::string> helps;
  size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      s.Problems.push_back("last line without a line feed");
      break;
    }
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("# HELP ")) {
      auto name = line.substr(7, line.find(' ', 7) - 7);
      if (!helps.insert(name).second) s.Problems.push_back("HELP twice: " + name);
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      auto rest = line.substr(7);
      auto sp = rest.find(' ');
      auto name = rest.substr(0, sp);
      if (s.Types.contains(name)) s.Problems.push_back("TYPE twice: " + name);
      if (!helps.contains(name)) s.Problems.push_back("TYPE without HELP: " + name);
      s.Types[name] = rest.substr(sp + 1);
      continue;
    }
    // name{labels} value; a label value may hold a blank, so the value is
    // what follows the last blank.
    auto sp = line.rfind(' ');
    if (sp == std::string::npos) {
      s.Problems.push_back("bad line: " + line);
      continue;
    }
    std::string series = line.substr(0, sp), name = series.substr(0, series.find('{'));
    std::string family = name;
    for (const char* suffix : {"_bucket", "_sum", "_count"})
      if (!s.Types.contains(family) && name.ends_with(suffix)) family = name.substr(0, name.size() - std::strlen(suffix));
    if (!s.Types.contains(family)) s.Problems.push_back("sample before its TYPE: " + line);
    if (s.Samples.contains(series)) s.Problems.push_back("series twice: " + series);
    try {
      s.Samples[series] = line.substr(sp + 1) == "+Inf" ? 1e300 : std::stod(line.substr(sp + 1));
    } catch (const std::exception&) {
      s.Problems.push_back("bad value: " + line);
    }
  }
  return s;
}

class MetricsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    db_ = std::make_unique<TestDatabase>();
    PortHolder free(false);
    metricsPort_ = free.port;
    free.release();
    api_ = std::make_unique<ApiServer>(ApiServerOptions{
        .DBURL = db_->DSN(), .Env = {{"ORVANE_METRICS_LISTEN", "127.0.0.1:" + std::to_string(metricsPort_)}}});
    ASSERT_TRUE(api_->WaitReady()) << api_->Proc().Stderr();
    ASSERT_TRUE(api_->Proc().WaitForStderr("\"msg\":\"metrics listening\"", 10s)) << api_->Proc().Stderr();
    auto c = api_->SetupAndSignIn();
    ASSERT_TRUE(c) << c.error().Text();
    cookie_ = *c;
  }

  platform::http::ClientResponse metricsDo(const std::string& method, const std::string& path) {
    platform::http::ClientRequest r;
    r.Method = method;
    r.URL = "http://127.0.0.1:" + std::to_string(metricsPort_) + path;
    auto res = platform::http::Client({.Timeout = 10s}).Do(Context::Background(), r);
    if (!res) throw std::runtime_error(res.error().Text());
    return *res;
  }

  Scrape scrape() {
    auto r = metricsDo("GET", "/metrics");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    auto s = parse(r.Body);
    for (const auto& p : s.Problems) ADD_FAILURE() << p << "\n" << r.Body;
    return s;
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ApiServer> api_;
  int metricsPort_ = 0;
  std::string cookie_;
};

TEST_F(MetricsApi, CountsAKnownSetOfRequestsByRoutePattern) {
  const Scrape before = scrape();

  for (int i = 0; i < 3; ++i) EXPECT_EQ(api_->Do("GET", "/healthz").Status, 200);
  // Signed in: without a session the gate answers unknown paths 401.
  EXPECT_EQ(api_->Do("GET", "/no/such/page", {}, cookie_).Status, 404);
  EXPECT_EQ(api_->Do("GET", "/api/v1/no-such-thing", {}, cookie_).Status, 404);
  EXPECT_EQ(api_->Do("GET", "/metrics", {}, cookie_).Status, 404);  // not on the main listener
  EXPECT_EQ(api_->Do("GET", "/api/v1/domains").Status, 401);
  EXPECT_EQ(api_->Do("GET", "/api/v1/domains/424242", {}, cookie_).Status, 404);
  EXPECT_EQ(api_->Do("POST", "/api/v1/auth/login",
                     R"({"email":"admin@example.com","password":"wrong password"})").Status, 401);

  const Scrape after = scrape();
  struct Case {
    std::string series;
    double delta;
  };
  const std::vector<Case> cases = {
      {R"(orvane_http_requests_total{route="/healthz",method="GET",status="200"})", 3},
      {R"(orvane_http_request_duration_seconds_count{route="/healthz",method="GET"})", 3},
      {R"(orvane_http_request_duration_seconds_bucket{route="/healthz",method="GET",le="+Inf"})", 3},
      {R"(orvane_http_requests_total{route="unmatched",method="GET",status="404"})", 3},
      {R"(orvane_http_request_duration_seconds_count{route="unmatched",method="GET"})", 3},
      {R"(orvane_http_requests_total{route="/api/v1/domains",method="GET",status="401"})", 1},
      {R"(orvane_http_requests_total{route="/api/v1/domains/:id",method="GET",status="404"})", 1},
      {R"(orvane_http_request_duration_seconds_count{route="/api/v1/domains/:id",method="GET"})", 1},
      {R"(orvane_http_requests_total{route="/api/v1/auth/login",method="POST",status="401"})", 1},
      {R"(orvane_signin_refused_total{route="admin"})", 1},
      {R"(orvane_signin_throttled_total{route="admin"})", 0},
      {R"(orvane_signin_busy_total{route="admin"})", 0},
      {R"(orvane_quarantine_stored_messages_total)", 0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(after.Samples.contains(c.series)) << c.series;
    EXPECT_EQ(after[c.series] - before[c.series], c.delta) << c.series;
  }

  // Every request counted once: the counters and the histograms agree in
  // total, and the scrapes themselves are not counted.
  double requests = 0, observed = 0;
  for (const auto& [series, v] : after.Samples) {
    if (series.starts_with("orvane_http_requests_total{")) requests += v - before[series];
    if (series.starts_with("orvane_http_request_duration_seconds_count{")) observed += v - before[series];
  }
  EXPECT_EQ(requests, 9);
  EXPECT_EQ(observed, 9);
  EXPECT_EQ(after["orvane_http_requests_in_flight"], 0);

  // Raw paths never become labels.
  for (const auto& [series, v] : after.Samples) {
    EXPECT_EQ(series.find("424242"), std::string::npos) << series;
    EXPECT_EQ(series.find("no/such"), std::string::npos) << series;
  }
  EXPECT_EQ(after.Types.at("orvane_http_requests_total"), "counter");
  EXPECT_EQ(after.Types.at("orvane_http_request_duration_seconds"), "histogram");
  EXPECT_EQ(after.Types.at("orvane_http_requests_in_flight"), "gauge");

  // The pool is read at scrape time; its connections served the requests.
  EXPECT_GT(after["orvane_db_pool_max_connections"], 0);
  EXPECT_GT(after["orvane_db_pool_acquires_total"], before["orvane_db_pool_acquires_total"]);
  EXPECT_EQ(after[R"(orvane_db_pool_connections{state="in_use"})"], 0);
  EXPECT_TRUE(after.Samples.contains("orvane_db_pool_wait_seconds_total"));

  // The metrics listener serves GET /metrics and nothing else.
  EXPECT_EQ(metricsDo("GET", "/").Status, 404);
  EXPECT_EQ(metricsDo("GET", "/healthz").Status, 404);
  EXPECT_EQ(metricsDo("POST", "/metrics").Status, 404);
}

TEST(MetricsListener, ABusyAddressLeavesTheMainListenerServing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  PortHolder busy(true);
  ApiServer api({.DBURL = "host=127.0.0.1 port=1 dbname=none connect_timeout=1",
                 .Env = {{"ORVANE_METRICS_LISTEN", "127.0.0.1:" + std::to_string(busy.port)}}});
  ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();
  ASSERT_TRUE(api.Proc().WaitForStderr("\"msg\":\"metrics listener\"", 10s)) << api.Proc().Stderr();
  EXPECT_NE(api.Proc().Stderr().find("address already in use"), std::string::npos) << api.Proc().Stderr();
  EXPECT_EQ(api.Do("GET", "/healthz").Status, 200);
}

}  // namespace
}  // namespace orvane::testing
