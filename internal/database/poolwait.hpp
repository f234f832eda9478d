#pragma once
// How long callers waited for a pooled connection (for the metrics
// listener); counted since the pool was opened.
#include <cstdint>

#include "internal/database/database.hpp"

namespace orvane::database {

struct PoolWaitStats {
  uint64_t Acquires = 0;     // connections asked for
  uint64_t Waits = 0;        // of them, those that found every connection lent
  uint64_t WaitsFailed = 0;  // of those, the ones whose context ended first
  double WaitSeconds = 0;    // time spent waiting, all waits together
};

PoolWaitStats WaitStats(const Pool& p);

}  // namespace orvane::database
