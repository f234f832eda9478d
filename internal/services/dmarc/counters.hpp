#pragma once
// What the DMARC intake counts for the metrics listener.
#include "internal/platform/metrics.hpp"

namespace orvane::dmarc {

struct Ingested;

namespace counters {

// Counts one intake when the scope ends, from what `out` says by then: the
// rows stored, and the report as stored, unreadable (a parse error) or
// failed (stopped by the database). The caller returns `out` by name on
// every path, so it is the returned object itself and still whole here.
class Intake {
 public:
  explicit Intake(const Ingested& out) noexcept : out_(out) {}
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

 private:
  const Ingested& out_;
};

}  // namespace counters
}  // namespace orvane::dmarc
