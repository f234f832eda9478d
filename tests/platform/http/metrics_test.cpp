// The request metrics gate and the exposition text, in-process.
#include "internal/platform/http/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace orvane::platform::http {
namespace {

TEST(MetricsText, EscapesLabelValuesAndHelpText) {
  MetricsText t;
  t.Family("x_total", "counter", "a \\ b\nc");
  t.Sample("x_total", {{"route", "/a\"b\\c\nd"}, {"method", "GET"}}, uint64_t{7});
  t.Sample("x_seconds", {}, 0.25);
  EXPECT_EQ(t.Text(),
            "# HELP x_total a \\\\ b\\nc\n"
            "# TYPE x_total counter\n"
            "x_total{route=\"/a\\\"b\\\\c\\nd\",method=\"GET\"} 7\n"
            "x_seconds 0.25\n");
}

// Routes by pattern, unknown paths as "unmatched", the panic gate's 500
// counted, and a pattern holding the characters that must be escaped.
TEST(RequestMetrics, CountsByPatternWithEscapedLabels) {
  RequestMetrics m;
  Engine e;
  e.Use(m.Gate());
  e.Use(PanicRecovery());
  e.GET("/items/:id", [](Request&) { return Response::Text(200, "ok"); });
  e.GET("/q\"\\\n", [](Request&) { return Response::Text(204, ""); });
  e.POST("/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });
  m.SetRoutes(e.Routes());

  auto serve = [&](const char* method, const char* target) {
    Request r(method, target);
    return e.Serve(r).Status;
  };
  EXPECT_EQ(serve("GET", "/items/1"), 200);
  EXPECT_EQ(serve("GET", "/items/2"), 200);
  EXPECT_EQ(serve("GET", "/q%22%5C%0A"), 204);
  EXPECT_EQ(serve("POST", "/boom"), 500);
  EXPECT_EQ(serve("GET", "/nowhere"), 404);
  EXPECT_EQ(serve("BREW", "/nowhere"), 404);

  const std::string out = m.Render();
  for (const char* want : {
           "orvane_http_requests_total{route=\"/items/:id\",method=\"GET\",status=\"200\"} 2\n",
           "orvane_http_requests_total{route=\"/q\\\"\\\\\\n\",method=\"GET\",status=\"204\"} 1\n",
           "orvane_http_requests_total{route=\"/boom\",method=\"POST\",status=\"500\"} 1\n",
           "orvane_http_requests_total{route=\"unmatched\",method=\"GET\",status=\"404\"} 1\n",
           "orvane_http_requests_total{route=\"unmatched\",method=\"other\",status=\"404\"} 1\n",
           "orvane_http_request_duration_seconds_count{route=\"/items/:id\",method=\"GET\"} 2\n",
           "orvane_http_request_duration_seconds_bucket{route=\"/items/:id\",method=\"GET\",le=\"+Inf\"} 2\n",
           "orvane_http_request_duration_seconds_bucket{route=\"/items/:id\",method=\"GET\",le=\"10\"} 2\n",
           "orvane_http_requests_in_flight 0\n",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("/items/1"), std::string::npos);
  EXPECT_EQ(out.find("BREW"), std::string::npos);
  EXPECT_EQ(out.find("/nowhere"), std::string::npos);
}

// Series of the process-wide registry, defined as the services define
// theirs. This program links no service, so they are the only ones.
constexpr metrics::Family kTestEvents{"t_events_total", "Events \\ by kind."};
constexpr metrics::Family kTestRunSeconds{"t_run_seconds", "Runs.", metrics::Type::Histogram};
metrics::Counter plainEvents{kTestEvents, {{"kind", "plain"}}};
metrics::Counter oddEvents{kTestEvents, {{"kind", "a\"b\\c\nd"}}};
metrics::Histogram runs{kTestRunSeconds, {{"job", "x"}}};

// Expected output prints the family's HELP and TYPE once, above both counters. The odd-label
// series comes before "plain" although it is defined after it, which fits series being ordered by
// label text.
TEST(RenderRegistered, FamiliesOnceEscapedLabelsAndCumulativeBuckets) {
  oddEvents.Add(2);
  // Add() with no argument raises this counter by 1, as its expected sample shows; oddEvents was
  // raised by 2.
  plainEvents.Add();
  using std::chrono::milliseconds;
  // On a bound counts in that bucket; above the last bound only in +Inf.
  for (auto d : {milliseconds(0), milliseconds(5), milliseconds(300), milliseconds(300), milliseconds(20000)})
    runs.Observe(d);

  // Traced for the histogram: the observations are 0, 0.005, 0.3, 0.3 and 20 s. The le="0.005"
  // bucket holds 0 and 0.005, so 2. At 0.5 the two 0.3 s runs join it, so 4. Only +Inf takes the
  // 20 s run, so 5. The sum is 0+0.005+0.3+0.3+20 = 20.605.
  MetricsText t;
  RenderRegistered(t);
  EXPECT_EQ(t.Text(),
            "# HELP t_events_total Events \\\\ by kind.\n"
            "# TYPE t_events_total counter\n"
            "t_events_total{kind=\"a\\\"b\\\\c\\nd\"} 2\n"
            "t_events_total{kind=\"plain\"} 1\n"
            "# HELP t_run_seconds Runs.\n"
            "# TYPE t_run_seconds histogram\n"
            "t_run_seconds_bucket{job=\"x\",le=\"0.005\"} 2\n"
            "t_run_seconds_bucket{job=\"x\",le=\"0.01\"} 2\n"
            "t_run_seconds_bucket{job=\"x\",le=\"0.025\"} 2\n"
            "t_run_seconds_bucket{job=\"x\",le=\"0.05\"} 2\n"
            "t_run_seconds_bucket{job=\"x\",le=\"0.1\"} 2\n"
            "t_run_seconds_bucket{job=\"x\",le=\"0.25\"} 2\n"
            "t_run_seconds_bucket{job=\"x\",le=\"0.5\"} 4\n"
            "t_run_seconds_bucket{job=\"x\",le=\"1\"} 4\n"
            "t_run_seconds_bucket{job=\"x\",le=\"2.5\"} 4\n"
            "t_run_seconds_bucket{job=\"x\",le=\"5\"} 4\n"
            "t_run_seconds_bucket{job=\"x\",le=\"10\"} 4\n"
            "t_run_seconds_bucket{job=\"x\",le=\"+Inf\"} 5\n"
            "t_run_seconds_sum{job=\"x\"} 20.605\n"
            "t_run_seconds_count{job=\"x\"} 5\n");
}

}  // namespace
}  // namespace orvane::platform::http
