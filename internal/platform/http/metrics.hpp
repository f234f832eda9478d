#pragma once
// Request metrics in the Prometheus text exposition format 0.0.4. The gate
// counts and times every request of an engine by its route pattern (never
// the raw path, so the label set stays bounded); the series of every route
// are laid out once the routes are known, so the request path only touches
// atomics. Other parts of the program add their own families through
// collectors that run at scrape time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/platform/metrics.hpp"

namespace orvane::platform::http {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Builds one exposition: each family's HELP and TYPE once, then its samples.
class MetricsText {
 public:
  using Label = std::pair<std::string_view, std::string_view>;
  // type: "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  void Sample(std::string_view name, const std::vector<Label>& labels, std::string_view value);
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

  // A label value with backslash, double quote and line feed escaped.
  static std::string EscapeLabel(std::string_view v);
  // Shortest text of a sample value ("0.25", "3", "+Inf", "NaN").
  static std::string Number(double v);

 private:
  std::string out_;
};

using MetricsCollector = std::function<void(MetricsText&)>;

// Appends every series enrolled in platform::metrics, grouped by family in
// name order, series by label values.
void RenderRegistered(MetricsText& t);

class RequestMetrics {
 public:
  // Upper bounds of the request duration buckets, in seconds.
  static constexpr const auto& kBuckets = metrics::kDurationBuckets;

  RequestMetrics();
  ~RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // To be installed as the engine's first global gate, before any route, so
  // that it sees every request and the answers of the panic gate.
  Middleware Gate();
  // Lays out one series set per route; call once, after the last route was
  // registered and before serving. Requests seen earlier count as unmatched.
  void SetRoutes(const std::vector<RouteInfo>& routes);
  // Runs at every scrape, after the request families, in the order added.
  // Add them all before serving.
  void AddCollector(MetricsCollector c);
  // The whole exposition.
  std::string Render() const;
  // GET /metrics with Render(); everything else gets the engine's 404.
  void Register(Engine& e) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::platform::http
