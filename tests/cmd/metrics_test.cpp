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
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/apiserver.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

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
    ApiServerOptions o{.DBURL = db_->DSN(),
                       .Env = {{"ORVANE_METRICS_LISTEN", "127.0.0.1:" + std::to_string(metricsPort_)}}};
    prepare(o);
    api_ = std::make_unique<ApiServer>(std::move(o));
    ASSERT_TRUE(api_->WaitReady()) << api_->Proc().Stderr();
    ASSERT_TRUE(api_->Proc().WaitForStderr("\"msg\":\"metrics listening\"", 10s)) << api_->Proc().Stderr();
    auto c = api_->SetupAndSignIn();
    ASSERT_TRUE(c) << c.error().Text();
    cookie_ = *c;
  }

  // Extra binds and environment of a derived fixture.
  virtual void prepare(ApiServerOptions&) {}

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

// The events the services count, end to end: the regenerations and reloads
// behind the domain, DKIM and Rspamd routes (real postmap behind a stand-in
// that can be told to fail), DMARC intake, a digest run and the fan-out of
// the cluster views to a peer that does not answer.
class MetricsEvents : public MetricsApi {
 protected:
  void prepare(ApiServerOptions& o) override {
    bin_.emplace();
    bin_->Add("sudo");
    // Rspamd's plain reload (no sudo) fails; the sudo ones succeed.
    bin_->Add("systemctl", {.ExitCode = 1, .Stderr = "Failed to reload rspamd.service: access denied\n"});
    bin_->Add("postmap", {.Script = "if [ -e '" + (tmp_ / "postmap-fails") +
                                    "' ]; then echo 'postmap: fatal: broken' >&2; exit 1; fi\n"
                                    "MAIL_CONFIG='" + tmp_.Path() + "' exec /usr/sbin/postmap \"$@\""});
    // The first digest goes out, every later one is refused.
    bin_->Add("sendmail", {.Script = "if [ -e '" + (tmp_ / "sent") + "' ]; then exit 75; fi\n: > '" +
                                     (tmp_ / "sent") + "'"});
    bin_->Add("postqueue", {.Stdout = "Mail queue is empty\n"});
    bin_->Add("journalctl");
    std::ofstream(tmp_ / "main.cf").flush();  // postmap reads its settings there
    o.Paths.Add("/etc/rspamd", rspamdDir_.Path());
  }
  void TearDown() override {
    api_.reset();
    bin_.reset();
  }

  // Scrapes until done(scrape) holds; gives up after 20 s and returns the
  // last scrape (the comparisons that follow then fail).
  Scrape scrapeUntil(const std::function<bool(const Scrape&)>& done) {
    Scrape s = scrape();
    for (int i = 0; i < 200 && !done(s); ++i) {
      std::this_thread::sleep_for(100ms);
      s = scrape();
    }
    return s;
  }

  // Calls whose arguments contain `word`.
  size_t callsWith(const std::string& program, const std::string& word) const {
    size_t n = 0;
    for (const auto& c : bin_->CallsTo(program))
      for (const auto& a : c.Args) n += a == word ? 1 : 0;
    return n;
  }

  void sql(std::string_view q) {
    auto r = db_->Pool()->Exec(Context::Background(), q, {});
    ASSERT_TRUE(r) << r.error().Text();
  }

  TempDir tmp_{"orvane-metrics"}, rspamdDir_{"orvane-metrics-rspamd"};
  std::optional<StandIns> bin_;
};

std::string dmarcReport(int records) {
  std::string x =
      "<feedback><report_metadata><report_id>r-1</report_id></report_metadata>"
      "<policy_published><domain>a.example</domain></policy_published>";
  for (int i = 0; i < records; ++i)
    x += "<record><row><source_ip>10.1.0." + std::to_string(i + 1) +
         "</source_ip><count>2</count><policy_evaluated><disposition>none</disposition><dkim>pass</dkim>"
         "<spf>pass</spf></policy_evaluated></row></record>";
  return x + "</feedback>";
}

TEST_F(MetricsEvents, CountsRegenerationsReloadsIntakeDigestsAndPeerErrors) {
  const std::string regenPostfixOk = R"(orvane_regenerations_total{generator="postfix",result="ok"})";
  const std::string regenPostfixErr = R"(orvane_regenerations_total{generator="postfix",result="error"})";
  const std::string regenRspamdOk = R"(orvane_regenerations_total{generator="rspamd",result="ok"})";
  const Scrape before = scrape();
  auto delta = [&](const Scrape& s, const std::string& series) { return s[series] - before[series]; };

  // Two domains created and one deleted: one background Postfix run each,
  // awaited one by one so that each finds the files changed and reloads.
  auto idOf = [](const std::string& body) { return body.substr(6, body.find(',') - 6); };  // {"id":N,...
  auto a = api_->Do("POST", "/api/v1/domains", R"({"name":"a.example","active":true})", cookie_);
  ASSERT_EQ(a.Status, 201) << a.Body;
  scrapeUntil([&](const Scrape& s) { return delta(s, regenPostfixOk) >= 1; });
  auto b = api_->Do("POST", "/api/v1/domains", R"({"name":"b.example","active":true})", cookie_);
  ASSERT_EQ(b.Status, 201) << b.Body;
  scrapeUntil([&](const Scrape& s) { return delta(s, regenPostfixOk) >= 2; });
  auto gone = api_->Do("DELETE", "/api/v1/domains/" + idOf(b.Body), {}, cookie_);
  ASSERT_LT(gone.Status, 300) << gone.Body;
  scrapeUntil([&](const Scrape& s) { return delta(s, regenPostfixOk) >= 3; });
  // With postmap failing, the next run fails after writing the maps.
  std::ofstream(tmp_ / "postmap-fails").put('\n');
  ASSERT_EQ(api_->Do("POST", "/api/v1/domains", R"({"name":"c.example","active":true})", cookie_).Status, 201);
  scrapeUntil([&](const Scrape& s) { return delta(s, regenPostfixErr) >= 1; });

  // Rspamd: the regenerate route runs Generate once (and the apply steps),
  // a new DKIM key one more Generate in the background.
  auto regen = api_->Do("POST", "/api/v1/rspamd/regenerate", {}, cookie_);
  ASSERT_EQ(regen.Status, 200) << regen.Body;
  auto key = api_->Do("POST", "/api/v1/domains/" + idOf(a.Body) + "/dkim", R"({"selector":"s1"})",
                      cookie_);
  ASSERT_EQ(key.Status, 201) << key.Body;
  scrapeUntil([&](const Scrape& s) { return delta(s, regenRspamdOk) >= 2; });

  // DMARC: one report of three rows, one that is not a report.
  EXPECT_EQ(api_->Do("POST", "/api/v1/dmarc/ingest", dmarcReport(3), cookie_).Status, 202);
  EXPECT_EQ(api_->Do("POST", "/api/v1/dmarc/ingest", "<html></html>", cookie_).Status, 400);

  // A digest run for two mailboxes: sendmail takes the first digest and
  // refuses the second.
  sql("UPDATE mail_config SET digest_enabled = true, active = true WHERE id = 1");
  sql("INSERT INTO quarantine_messages (blob_id, sender, recipient, subject, node_id) VALUES "
      "(repeat('c', 64), 's@bad.example', 'nina@a.example', 'held', 'local'), "
      "(repeat('d', 64), 's@bad.example', 'otto@a.example', 'held', 'local')");
  auto digest = api_->Do("POST", "/api/v1/mail/digest/run", {}, cookie_);
  EXPECT_EQ(digest.Status, 200) << digest.Body;

  // The cluster views with a registered peer that does not answer.
  PortHolder closed(false);
  const std::string peer = "http://127.0.0.1:" + std::to_string(closed.port);
  std::filesystem::create_directories(api_->VarDir());
  std::ofstream(api_->VarDir() + "/cluster.json")
      << R"({"local_node_id":"","nodes":[{"id":"n-far","fqdn":"far.test","api_url":")" + peer +
             R"(","role":"replica","joined_at":"2026-01-01T00:00:00Z","last_seen":"2026-01-01T00:00:00Z"}],"tokens":null})";
  for (const char* view : {"/api/v1/cluster/mail-queue", "/api/v1/cluster/mail-queue", "/api/v1/cluster/logs"}) {
    auto r = api_->Do("GET", view, {}, cookie_);
    EXPECT_EQ(r.Status, 200) << view << ": " << r.Body;
    EXPECT_NE(r.Body.find(peer), std::string::npos) << r.Body;
  }

  const Scrape after = scrape();
  // Every reload shows up as a stand-in call: Postfix through sudo, Rspamd
  // through sudo (reload or restart) or the failing plain systemctl.
  const double postfixReloads = static_cast<double>(callsWith("sudo", "postfix"));
  const double rspamdSudo = static_cast<double>(callsWith("sudo", "rspamd.service"));
  const double rspamdPlain = static_cast<double>(callsWith("systemctl", "rspamd.service"));
  EXPECT_EQ(postfixReloads, 3);
  EXPECT_GE(rspamdSudo, 1);
  EXPECT_EQ(rspamdPlain, 2);  // the first Generate's base files, then dkim_signing.conf

  struct Case {
    std::string series;
    double delta;
  };
  const std::vector<Case> cases = {
      {regenPostfixOk, 3},
      {regenPostfixErr, 1},
      {R"(orvane_regeneration_duration_seconds_count{generator="postfix"})", 4},
      {R"(orvane_regeneration_duration_seconds_bucket{generator="postfix",le="+Inf"})", 4},
      {regenRspamdOk, 2},
      {R"(orvane_regenerations_total{generator="rspamd",result="error"})", 0},
      {R"(orvane_regeneration_duration_seconds_count{generator="rspamd"})", 2},
      {R"(orvane_service_reloads_total{service="postfix",result="ok"})", postfixReloads},
      {R"(orvane_service_reloads_total{service="postfix",result="error"})", 0},
      {R"(orvane_service_reloads_total{service="rspamd",result="ok"})", rspamdSudo},
      {R"(orvane_service_reloads_total{service="rspamd",result="error"})", rspamdPlain},
      {R"(orvane_dmarc_reports_total{result="stored"})", 1},
      {R"(orvane_dmarc_reports_total{result="unreadable"})", 1},
      {R"(orvane_dmarc_reports_total{result="failed"})", 0},
      {R"(orvane_dmarc_rows_stored_total)", 3},
      {R"(orvane_digest_runs_total{result="ok"})", 1},
      {R"(orvane_digest_runs_total{result="error"})", 0},
      {R"(orvane_digest_run_duration_seconds_count)", 1},
      {R"(orvane_digest_mails_total{result="sent"})", 1},
      {R"(orvane_digest_mails_total{result="failed"})", 1},
      {R"(orvane_fanout_peer_errors_total{view="mail-queue"})", 2},
      {R"(orvane_fanout_peer_errors_total{view="logs"})", 1},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(after.Samples.contains(c.series)) << c.series;
    EXPECT_EQ(delta(after, c.series), c.delta) << c.series;
  }
  for (const char* family : {"orvane_regenerations_total", "orvane_service_reloads_total", "orvane_digest_runs_total",
                             "orvane_digest_mails_total", "orvane_dmarc_reports_total", "orvane_dmarc_rows_stored_total",
                             "orvane_fanout_peer_errors_total"})
    EXPECT_EQ(after.Types.at(family), "counter") << family;
  EXPECT_EQ(after.Types.at("orvane_regeneration_duration_seconds"), "histogram");
  EXPECT_EQ(after.Types.at("orvane_digest_run_duration_seconds"), "histogram");
  if (HasFailure()) ADD_FAILURE() << api_->Proc().Stderr();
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
