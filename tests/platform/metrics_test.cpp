// The process-wide counters: a run's outcome and time, and the enrolment.
#include "internal/platform/metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::platform::metrics {
namespace {

constexpr Family kRuns{"t_runs_total", "Runs by result."};
constexpr Family kRunSeconds{"t_run_seconds", "Run time.", Type::Histogram};
Counter ok{kRuns, {{"result", "ok"}}};
Counter failed{kRuns, {{"result", "error"}}};
Histogram seconds{kRunSeconds};

TEST(TimedRun, CountsOkOnlyWhenSucceededAndTimesEveryRun) {
  { TimedRun r(ok, failed, seconds); }  // an early return
  {
    TimedRun r(ok, failed, seconds);
    r.Succeeded();
  }
  EXPECT_THROW(
      {
        TimedRun r(ok, failed, seconds);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_EQ(ok.Value(), 1u);
  EXPECT_EQ(failed.Value(), 2u);
  const auto read = seconds.Read();
  EXPECT_EQ(read.Count, 3u);
  EXPECT_LE(read.Buckets.back(), read.Count);

  // Every series is enrolled once, with its family and labels.
  int mine = 0;
  for (const Series* s = First(); s; s = s->Next()) {
    if (&s->Of() == &kRuns) {
      ++mine;
      ASSERT_EQ(s->LabelCount(), 1u);
      EXPECT_EQ(s->LabelAt(0).Name, "result");
    }
    if (&s->Of() == &kRunSeconds) ++mine;
  }
  EXPECT_EQ(mine, 3);
}

}  // namespace
}  // namespace orvane::platform::metrics
