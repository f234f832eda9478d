#include "internal/platform/metrics.hpp"

#include <algorithm>
#include <cstdlib>

namespace orvane::platform::metrics {

namespace {

// Constant-initialised, so that series enrolling during the start-up of any
// file find it ready whatever the order of initialisation.
constinit std::atomic<const Series*> head{nullptr};

}  // namespace

Series::Series(const Family& family, Type type, std::initializer_list<Label> labels) : family_(&family) {
  if (labels.size() > kMaxLabels || family.Kind != type) std::abort();
  for (const auto& l : labels) labels_[labelCount_++] = l;
  const Series* h = head.load(std::memory_order_relaxed);
  do {
    next_ = h;
  } while (!head.compare_exchange_weak(h, this, std::memory_order_release, std::memory_order_relaxed));
}

const Series* First() noexcept { return head.load(std::memory_order_acquire); }

void Histogram::Observe(std::chrono::nanoseconds d) noexcept {
  const double secs = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kBucketCount && secs > kDurationBuckets[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)), std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Reading Histogram::Read() const noexcept {
  Reading r;
  // The count is read first so that no bucket can exceed it.
  r.Count = count_.load(std::memory_order_relaxed);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBucketCount; ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    r.Buckets[i] = std::min(cumulative, r.Count);
  }
  r.SumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return r;
}

}  // namespace orvane::platform::metrics
