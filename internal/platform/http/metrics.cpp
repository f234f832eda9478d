/*
 * Counts HTTP requests per route pattern, method and status, keeps latency histograms, and renders
 * them as Prometheus text together with registered metrics and collector output. MetricsText
 * builds the text: Family writes the HELP and TYPE lines, and Sample writes one value line. The
 * middleware from Gate runs the rest of the chain and then looks up a Series by the pattern the
 * engine matched. When no route series fits, it uses a per-method "unmatched" series. Series live
 * in a deque and are updated only through atomics, so Render can read them while requests are
 * being counted.
 */
#include "internal/platform/http/metrics.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

namespace orvane::platform::http {

// ---------------------------------------------------------------------------
// Exposition text

std::string MetricsText::EscapeLabel(std::string_view v) {
  // Label values escape backslash, double quote and line feed; every other byte is copied as is,
  // so a"b becomes a\"b.
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// NaN and infinities get the exposition spellings; other values use fmt's shortest form that reads
// back to the same double.
std::string MetricsText::Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  // HELP text escapes backslash and line feed only.
  std::string h;
  for (char c : help) {
    if (c == '\\') h += "\\\\";
    else if (c == '\n') h += "\\n";
    else h.push_back(c);
  }
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, h, name, type);
}

// Writes name{k="v",...} value. When there are no labels the braces are left out, as for the
// in-flight gauge.
void MetricsText::Sample(std::string_view name, const std::vector<Label>& labels, std::string_view value) {
  out_ += name;
  if (!labels.empty()) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out_.push_back(',');
      first = false;
      out_ += k;
      out_ += "=\"";
      out_ += EscapeLabel(v);
      out_.push_back('"');
    }
    out_.push_back('}');
  }
  out_.push_back(' ');
  out_ += value;
  out_.push_back('\n');
}

void MetricsText::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  Sample(name, std::vector<Label>(labels), Number(value));
}

void MetricsText::Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value) {
  Sample(name, std::vector<Label>(labels), std::to_string(value));
}

// ---------------------------------------------------------------------------
// Request series

namespace {

constexpr size_t kBucketCount = std::size(RequestMetrics::kBuckets);
// Distinct status codes one route keeps apart; any further ones share the
// status "other" (a route answers a handful of codes in practice).
constexpr size_t kStatusSlots = 16;

// The order here sets the index of each method's series in Impl::unmatched.
const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};

// Counters of one route and method. Only atomics: the request path never
// locks or allocates.
struct Series {
  std::string Route, Method;
  struct Slot {
    std::atomic<int> Code{0};  // 0: free
    std::atomic<uint64_t> Count{0};
  };
  std::array<Slot, kStatusSlots> Statuses{};
  std::atomic<uint64_t> OtherStatuses{0};
  std::array<std::atomic<uint64_t>, kBucketCount + 1> Buckets{};  // the last one: above every bound
  std::atomic<uint64_t> Count{0}, SumNanos{0};

  // The first free slot is claimed with a compare-exchange. If another thread claims it first with
  // a different code, expected holds that code and the loop moves on. Slots are never freed, so
  // once 16 distinct codes are seen, any new code goes to OtherStatuses.
  void countStatus(int code) {
    for (auto& s : Statuses) {
      int c = s.Code.load(std::memory_order_acquire);
      if (c == 0) {
        int expected = 0;
        c = s.Code.compare_exchange_strong(expected, code, std::memory_order_acq_rel) ? code : expected;
      }
      if (c == code) {
        s.Count.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    OtherStatuses.fetch_add(1, std::memory_order_relaxed);
  }

  // The loop stops at the first bound not below secs, so a duration equal to a bound counts in
  // that bound's bucket. Anything above every bound lands in index kBucketCount. Negative
  // durations add 0 to the sum.
  void observe(std::chrono::nanoseconds d) {
    const double secs = std::chrono::duration<double>(d).count();
    size_t i = 0;
    while (i < kBucketCount && secs > RequestMetrics::kBuckets[i]) ++i;
    Buckets[i].fetch_add(1, std::memory_order_relaxed);
    SumNanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)), std::memory_order_relaxed);
    Count.fetch_add(1, std::memory_order_relaxed);
  }
};

// Built once by SetRoutes and only read afterwards, through the atomic pointer in Impl.
struct RouteTable {
  // method -> pattern -> series
  std::map<std::string, std::unordered_map<std::string, Series*>, std::less<>> ByMethod;
};

}  // namespace

struct RequestMetrics::Impl {
  // emplace_back on a deque never moves existing elements, so the Series pointers kept in
  // unmatched and RouteTable stay valid.
  std::deque<Series> series;         // stable addresses; routes first, then unmatched
  std::vector<Series*> unmatched;    // one per method of kMethods, then "other"
  std::atomic<const RouteTable*> routes{nullptr};
  std::unique_ptr<RouteTable> table;
  std::atomic<int64_t> inFlight{0};
  std::vector<MetricsCollector> collectors;

  // Adds one unmatched series for each entry of kMethods, then one for "other", in the same order
  // find indexes them.
  Impl() {
    for (const char* m : kMethods) unmatched.push_back(&add("unmatched", m));
    unmatched.push_back(&add("unmatched", "other"));
  }

  Series& add(std::string route, std::string method) {
    Series& s = series.emplace_back();
    s.Route = std::move(route);
    s.Method = std::move(method);
    return s;
  }

  // A request with a pattern that is missing from the table falls back to its method's unmatched
  // series. This also happens before SetRoutes has run.
  Series* find(const Request& req) const {
    if (!req.RoutePattern().empty()) {
      if (const RouteTable* t = routes.load(std::memory_order_acquire)) {
        if (auto m = t->ByMethod.find(req.Method()); m != t->ByMethod.end()) {
          if (auto s = m->second.find(req.RoutePattern()); s != m->second.end()) return s->second;
        }
      }
    }
    for (size_t i = 0; i < std::size(kMethods); ++i)
      if (req.Method() == kMethods[i]) return unmatched[i];
    return unmatched.back();
  }
};

RequestMetrics::RequestMetrics() : impl_(std::make_unique<Impl>()) {}
RequestMetrics::~RequestMetrics() = default;

// Only the first call takes effect. A repeated method and pattern pair keeps its first series. The
// release store makes the filled map visible to find's acquire load.
void RequestMetrics::SetRoutes(const std::vector<RouteInfo>& routes) {
  if (impl_->table) return;
  auto t = std::make_unique<RouteTable>();
  for (const auto& r : routes) {
    auto& byPattern = t->ByMethod[r.Method];
    if (byPattern.contains(r.Pattern)) continue;
    byPattern[r.Pattern] = &impl_->add(r.Pattern, r.Method);
  }
  impl_->table = std::move(t);
  impl_->routes.store(impl_->table.get(), std::memory_order_release);
}

void RequestMetrics::AddCollector(MetricsCollector c) { impl_->collectors.push_back(std::move(c)); }

// The lambda holds a raw Impl pointer, so this RequestMetrics must outlive every engine that runs
// the gate.
Middleware RequestMetrics::Gate() {
  Impl* impl = impl_.get();
  return [impl](Request& req, const Handler& next) -> Response {
    // Decremented however the request ends, an escaping exception included.
    struct InFlight {
      std::atomic<int64_t>& n;
      explicit InFlight(std::atomic<int64_t>& v) : n(v) { n.fetch_add(1, std::memory_order_relaxed); }
      ~InFlight() { n.fetch_sub(1, std::memory_order_relaxed); }
    } inFlight(impl->inFlight);
    const auto start = std::chrono::steady_clock::now();
    // If next throws, nothing is counted for the request; only the in-flight guard undoes its
    // increment.
    Response res = next(req);
    // The route is known only now: the engine matched it before the chain ran.
    Series* s = impl->find(req);
    s->countStatus(res.Status);
    s->observe(std::chrono::steady_clock::now() - start);
    return res;
  };
}

// Only series that saw a request are shown, sorted by route and then method, so the output order
// is stable between scrapes.
std::string RequestMetrics::Render() const {
  MetricsText t;
  std::vector<const Series*> used;
  for (const auto& s : impl_->series)
    if (s.Count.load(std::memory_order_relaxed) > 0) used.push_back(&s);
  std::sort(used.begin(), used.end(), [](const Series* a, const Series* b) {
    return std::tie(a->Route, a->Method) < std::tie(b->Route, b->Method);
  });

  t.Family("orvane_http_requests_total", "counter", "HTTP requests answered, by route pattern, method and status.");
  for (const Series* s : used) {
    std::vector<std::pair<int, uint64_t>> codes;
    for (const auto& slot : s->Statuses) {
      int c = slot.Code.load(std::memory_order_acquire);
      uint64_t n = slot.Count.load(std::memory_order_relaxed);
      if (c != 0 && n > 0) codes.emplace_back(c, n);
    }
    // Status lines come out in ascending numeric code order, whatever order the slots were claimed
    // in.
    std::sort(codes.begin(), codes.end());
    for (const auto& [c, n] : codes) {
      const std::string code = std::to_string(c);
      t.Sample("orvane_http_requests_total", {{"route", s->Route}, {"method", s->Method}, {"status", code}}, n);
    }
    if (uint64_t n = s->OtherStatuses.load(std::memory_order_relaxed); n > 0)
      t.Sample("orvane_http_requests_total", {{"route", s->Route}, {"method", s->Method}, {"status", "other"}}, n);
  }

  t.Family("orvane_http_request_duration_seconds", "histogram",
           "Time from the start of routing to the end of the handler, by route pattern and method.");
  for (const Series* s : used) {
    // The count is read first so that no bucket can exceed it.
    const uint64_t count = s->Count.load(std::memory_order_relaxed);
    uint64_t cumulative = 0;
    // Prometheus buckets are cumulative. Because observe bumps a bucket before Count, a concurrent
    // read can see one more in the buckets, and min clamps that.
    for (size_t i = 0; i < kBucketCount; ++i) {
      cumulative += s->Buckets[i].load(std::memory_order_relaxed);
      const std::string le = MetricsText::Number(kBuckets[i]);
      t.Sample("orvane_http_request_duration_seconds_bucket",
               {{"route", s->Route}, {"method", s->Method}, {"le", le}}, std::min(cumulative, count));
    }
    t.Sample("orvane_http_request_duration_seconds_bucket", {{"route", s->Route}, {"method", s->Method}, {"le", "+Inf"}},
             count);
    t.Sample("orvane_http_request_duration_seconds_sum", {{"route", s->Route}, {"method", s->Method}},
             static_cast<double>(s->SumNanos.load(std::memory_order_relaxed)) / 1e9);
    t.Sample("orvane_http_request_duration_seconds_count", {{"route", s->Route}, {"method", s->Method}}, count);
  }

  t.Family("orvane_http_requests_in_flight", "gauge", "HTTP requests being handled now.");
  t.Sample("orvane_http_requests_in_flight", {},
           static_cast<double>(impl_->inFlight.load(std::memory_order_relaxed)));

  // Registered metrics come first, then each collector in the order AddCollector received them.
  RenderRegistered(t);
  for (const auto& c : impl_->collectors) c(t);
  return t.Take();
}

// The lambda holds this, so the engine must not serve /metrics after this object is gone.
void RequestMetrics::Register(Engine& e) const {
  e.GET("/metrics", [this](Request&) {
    return Response::Bytes(200, std::string(kMetricsContentType), Render());
  });
}

}  // namespace orvane::platform::http
