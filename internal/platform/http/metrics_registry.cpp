// The exposition of the process-wide series of platform::metrics.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/platform/http/metrics.hpp"

namespace orvane::platform::http {

namespace {

// Orders two series by their labels pair by pair, name before value; when one list is a prefix of
// the other, the shorter sorts first, so {code=200} comes before {code=200, method=GET}.
bool labelsLess(const metrics::Series* a, const metrics::Series* b) {
  const size_t n = std::min(a->LabelCount(), b->LabelCount());
  for (size_t i = 0; i < n; ++i) {
    if (a->LabelAt(i).Name != b->LabelAt(i).Name) return a->LabelAt(i).Name < b->LabelAt(i).Name;
    if (a->LabelAt(i).Value != b->LabelAt(i).Value) return a->LabelAt(i).Value < b->LabelAt(i).Value;
  }
  return a->LabelCount() < b->LabelCount();
}

std::vector<MetricsText::Label> labelsOf(const metrics::Series& s) {
  std::vector<MetricsText::Label> out;
  // The extra slot holds the "le" label that renderHistogram appends and removes for each bucket
  // sample.
  out.reserve(s.LabelCount() + 1);
  for (size_t i = 0; i < s.LabelCount(); ++i) out.emplace_back(s.LabelAt(i).Name, s.LabelAt(i).Value);
  return out;
}

void renderHistogram(MetricsText& t, std::string_view family, const metrics::Histogram& h) {
  const auto r = h.Read();
  const std::string bucket = std::string(family) + "_bucket";
  auto labels = labelsOf(h);
  // Each bucket sample is the series' labels plus le set to that bucket's upper bound.
  for (size_t i = 0; i < metrics::kBucketCount; ++i) {
    const std::string le = MetricsText::Number(metrics::kDurationBuckets[i]);
    labels.emplace_back("le", le);
    t.Sample(bucket, labels, std::to_string(r.Buckets[i]));
    labels.pop_back();
  }
  // The +Inf bucket reports the total count.
  labels.emplace_back("le", "+Inf");
  t.Sample(bucket, labels, std::to_string(r.Count));
  labels.pop_back();
  // The pop above leaves _sum and _count with only the series' own labels.
  t.Sample(std::string(family) + "_sum", labels, MetricsText::Number(r.SumSeconds));
  t.Sample(std::string(family) + "_count", labels, std::to_string(r.Count));
}

}  // namespace

void RenderRegistered(MetricsText& t) {
  std::vector<const metrics::Series*> all;
  for (const metrics::Series* s = metrics::First(); s; s = s->Next()) all.push_back(s);
  // Sorting by family name brings each family's series together, so its HELP and TYPE are written
  // once; stable_sort keeps series with equal labels in registry order.
  std::stable_sort(all.begin(), all.end(), [](const metrics::Series* a, const metrics::Series* b) {
    if (a->Of().Name != b->Of().Name) return a->Of().Name < b->Of().Name;
    return labelsLess(a, b);
  });
  for (size_t i = 0; i < all.size(); ++i) {
    const metrics::Family& f = all[i]->Of();
    // HELP and TYPE are written only at the first series of each family name.
    if (i == 0 || all[i - 1]->Of().Name != f.Name)
      t.Family(f.Name, f.Kind == metrics::Type::Histogram ? "histogram" : "counter", f.Help);
    if (f.Kind == metrics::Type::Histogram) {
      renderHistogram(t, f.Name, static_cast<const metrics::Histogram&>(*all[i]));
    } else {
      t.Sample(f.Name, labelsOf(*all[i]), std::to_string(static_cast<const metrics::Counter&>(*all[i]).Value()));
    }
  }
}

}  // namespace orvane::platform::http
