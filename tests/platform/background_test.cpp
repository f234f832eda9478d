#include "internal/platform/background.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Kicks during a run coalesce into exactly one more run, and runs never
// overlap.
TEST(BackgroundJob, KicksDuringARunCoalesceIntoOneMoreRun) {
  std::atomic<int> runs{0}, inside{0}, overlaps{0};
  std::latch started(1), release(1);
  BackgroundJob job(
      [&](const Context&) {
        if (inside.fetch_add(1) != 0) overlaps++;
        if (runs.fetch_add(1) == 0) {
          started.count_down();
          release.wait();
        }
        inside.fetch_sub(1);
      },
      5s);
  job.Kick();
  started.wait();
  for (int i = 0; i < 5; ++i) job.Kick();
  release.count_down();
  job.Drain();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(overlaps.load(), 0);

  job.Kick();  // a kick after the runs ended starts a new one
  job.Drain();
  EXPECT_EQ(runs.load(), 3);
}

// Each run gets a context with the job's own deadline.
TEST(BackgroundJob, RunsUnderItsOwnDeadline) {
  std::atomic<bool> ended{false};
  BackgroundJob job([&](const Context& ctx) { ended = ctx.WaitFor(5s); }, 50ms);
  job.Kick();
  job.Drain();
  EXPECT_TRUE(ended.load());
}

// Destroying the job cancels a running job and waits for it, so nothing the
// job uses is gone while it runs; later kicks are ignored.
TEST(BackgroundJob, DestructionCancelsAndWaitsForTheRunningJob) {
  auto state = std::make_shared<std::atomic<int>>(0);  // 1 running, 2 finished after cancel
  std::latch started(1);
  {
    BackgroundJob job(
        [state, &started](const Context& ctx) {
          *state = 1;
          started.count_down();
          if (ctx.WaitFor(30s) && ctx.Err().Is(kCanceled)) *state = 2;
        },
        60s);
    job.Kick();
    started.wait();
  }
  EXPECT_EQ(state->load(), 2);
}

TEST(BackgroundJob, NeverKickedStartsNoThreadAndEndsAtOnce) {
  std::atomic<int> runs{0};
  { BackgroundJob job([&](const Context&) { runs++; }, 1s); }
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace orvane
