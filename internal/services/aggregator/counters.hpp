#pragma once
// What the cluster views' fan-out counts for the metrics listener.
#include "internal/platform/metrics.hpp"

namespace orvane::aggregator::counters {

enum class View { MailQueue, Logs };

// Peers of the view whose call failed: no answer, or an error status.
platform::metrics::Counter& PeerErrors(View v) noexcept;

}  // namespace orvane::aggregator::counters
