/*
 * Process-wide counters and a histogram behind the digest metrics. DigestRun hands a TimedRun the
 * ok and error run counters plus the duration histogram. MailSent and MailFailed each add one
 * under their result label.
 */
#include "internal/services/digest/counters.hpp"

namespace orvane::digest::counters {

namespace {

namespace metrics = platform::metrics;

metrics::Counter runsOk{metrics::kDigestRuns, {{"result", "ok"}}};
metrics::Counter runsError{metrics::kDigestRuns, {{"result", "error"}}};
metrics::Histogram runSeconds{metrics::kDigestRunSeconds};
metrics::Counter mailsSent{metrics::kDigestMails, {{"result", "sent"}}};
metrics::Counter mailsFailed{metrics::kDigestMails, {{"result", "failed"}}};

}  // namespace

platform::metrics::TimedRun DigestRun() { return {runsOk, runsError, runSeconds}; }

void MailSent() noexcept { mailsSent.Add(); }

void MailFailed() noexcept { mailsFailed.Add(); }

}  // namespace orvane::digest::counters
