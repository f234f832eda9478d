#pragma once
// What the digest runner counts for the metrics listener. The counts are
// the process's own: orvane-api's for the runs it starts, the scheduler's
// (never scraped) for its daily ones.
#include "internal/platform/metrics.hpp"

namespace orvane::digest::counters {

// Times one run; call Succeeded() before a return without an error (a run
// with the digest switched off included).
platform::metrics::TimedRun DigestRun();
// One digest handed to sendmail.
void MailSent() noexcept;
// One due recipient whose digest could not be built or sent.
void MailFailed() noexcept;

}  // namespace orvane::digest::counters
