/*
 * Holds the Rspamd generator's metric series as file-scope objects labelled by generator or
 * service and result. Regeneration hands the ok and error counters and the duration histogram to a
 * TimedRun, and Reloaded adds one outcome to the ok or the error counter.
 */
#include "internal/services/rspamd/counters.hpp"

namespace orvane::rspamd::counters {

namespace {

namespace metrics = platform::metrics;

metrics::Counter regenOk{metrics::kRegenerations, {{"generator", "rspamd"}, {"result", "ok"}}};
metrics::Counter regenError{metrics::kRegenerations, {{"generator", "rspamd"}, {"result", "error"}}};
metrics::Histogram regenSeconds{metrics::kRegenerationSeconds, {{"generator", "rspamd"}}};
metrics::Counter reloadOk{metrics::kReloads, {{"service", "rspamd"}, {"result", "ok"}}};
metrics::Counter reloadError{metrics::kReloads, {{"service", "rspamd"}, {"result", "error"}}};

}  // namespace

platform::metrics::TimedRun Regeneration() { return {regenOk, regenError, regenSeconds}; }

void Reloaded(bool ok) noexcept { metrics::CountResult(ok, reloadOk, reloadError); }

}  // namespace orvane::rspamd::counters
