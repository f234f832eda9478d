/*
 * Defines the metric series for the Postfix generator: ok and error counters plus a duration
 * histogram for regenerations, and ok and error counters for reloads, each with fixed labels.
 */
#include "internal/services/postfix/counters.hpp"

namespace orvane::postfix::counters {

namespace {

namespace metrics = platform::metrics;

metrics::Counter regenOk{metrics::kRegenerations, {{"generator", "postfix"}, {"result", "ok"}}};
metrics::Counter regenError{metrics::kRegenerations, {{"generator", "postfix"}, {"result", "error"}}};
metrics::Histogram regenSeconds{metrics::kRegenerationSeconds, {{"generator", "postfix"}}};
metrics::Counter reloadOk{metrics::kReloads, {{"service", "postfix"}, {"result", "ok"}}};
metrics::Counter reloadError{metrics::kReloads, {{"service", "postfix"}, {"result", "error"}}};

}  // namespace

// The returned TimedRun is given the generator's ok and error counters and its histogram.
platform::metrics::TimedRun Regeneration() { return {regenOk, regenError, regenSeconds}; }

void Reloaded(bool ok) noexcept { metrics::CountResult(ok, reloadOk, reloadError); }

}  // namespace orvane::postfix::counters
