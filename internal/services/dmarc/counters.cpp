#include "internal/services/dmarc/counters.hpp"

#include "internal/services/dmarc/repo.hpp"

namespace orvane::dmarc::counters {

namespace {

namespace metrics = platform::metrics;

metrics::Counter reportsStored{metrics::kDMARCReports, {{"result", "stored"}}};
metrics::Counter reportsUnreadable{metrics::kDMARCReports, {{"result", "unreadable"}}};
metrics::Counter reportsFailed{metrics::kDMARCReports, {{"result", "failed"}}};
metrics::Counter rowsStored{metrics::kDMARCRows};

}  // namespace

Intake::~Intake() {
  if (out_.Stored > 0) rowsStored.Add(static_cast<uint64_t>(out_.Stored));
  if (!out_.Err) reportsStored.Add();
  else if (out_.Err->Is(kParseError)) reportsUnreadable.Add();
  else reportsFailed.Add();
}

}  // namespace orvane::dmarc::counters
