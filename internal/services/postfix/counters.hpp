#pragma once
// What the Postfix generator counts for the metrics listener.
#include "internal/platform/metrics.hpp"

namespace orvane::postfix::counters {

// Times one Generate run; call Succeeded() before its successful return.
platform::metrics::TimedRun Regeneration();
// Counts one reload (or restart) of Postfix by its outcome.
void Reloaded(bool ok) noexcept;

}  // namespace orvane::postfix::counters
