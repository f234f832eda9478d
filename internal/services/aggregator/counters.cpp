/*
 * Two static counters share the fan-out peer-error metric name and differ only in their view
 * label; PeerErrors returns the logs one for View::Logs and the mail-queue one otherwise.
 */
#include "internal/services/aggregator/counters.hpp"

namespace orvane::aggregator::counters {

namespace {

namespace metrics = platform::metrics;

metrics::Counter mailQueue{metrics::kFanOutPeerErrors, {{"view", "mail-queue"}}};
metrics::Counter logs{metrics::kFanOutPeerErrors, {{"view", "logs"}}};

}  // namespace

platform::metrics::Counter& PeerErrors(View v) noexcept { return v == View::Logs ? logs : mailQueue; }

}  // namespace orvane::aggregator::counters
