#pragma once
// What the Rspamd generator counts for the metrics listener.
#include "internal/platform/metrics.hpp"

namespace orvane::rspamd::counters {

// Times one Generate run; call Succeeded() before its successful return.
platform::metrics::TimedRun Regeneration();
// Counts one reload (or restart) of Rspamd by its outcome.
void Reloaded(bool ok) noexcept;

}  // namespace orvane::rspamd::counters
