/*
 * Checks the cancellation tree that Context builds. Background never ends, and WithTimeout and
 * WithCancel derive children that end when their own deadline passes, when they are cancelled or
 * when any ancestor ends. A child's deadline is never later than its parent's. Err tells a cancel
 * from a passed deadline, WaitFor blocks until the end or a timeout, and OnDone callbacks fire
 * exactly once.
 */
#include "internal/platform/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.Err().Empty());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto c = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(c.Done());
  // WaitFor returns true once the context has ended; the 5s bound only keeps the test from hanging
  // if the 20ms deadline never fires.
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(c.Err().Is(kDeadlineExceeded));
  EXPECT_EQ(c.Err().Text(), "context deadline exceeded");
  // Once the deadline has passed, Remaining reports exactly zero.
  EXPECT_EQ(c.Remaining(), Context::Clock::duration::zero());
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto parent = Context::WithTimeout(Context::Background(), 1s);
  // Asking for an hour under a parent that ends in 1s keeps the parent's earlier deadline.
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto shorter = Context::WithTimeout(parent, 1ms);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  // The grandchild ends through its ancestor's cancel, long before its own hour is up.
  auto grandchild = Context::WithTimeout(child, 1h);
  child.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(kCanceled));
  EXPECT_FALSE(parent.Done());
}

TEST(Context, DerivedFromEndedParentIsEnded) {
  auto parent = Context::WithCancel(Context::Background());
  parent.Cancel();
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(kCanceled));
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto c = Context::WithCancel(Context::Background());
  // The thread captures a copy of c, and cancelling that copy ends the context the main thread
  // waits on, so copies share one state.
  std::thread t([c] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  EXPECT_TRUE(c.WaitFor(30s));
  t.join();
}

TEST(Context, OnDoneRunsOnceOnCancelAndAtOnceWhenEnded) {
  auto c = Context::WithCancel(Context::Background());
  std::atomic<int> n{0};
  c.OnDone([&] { ++n; });
  c.Cancel();
  // The second Cancel runs no callback again, so n stays 1.
  c.Cancel();
  EXPECT_EQ(n, 1);
  // Registering on a context that has already ended runs the callback before OnDone returns.
  c.OnDone([&] { ++n; });
  EXPECT_EQ(n, 2);
}

TEST(Context, CancelGuardCancelsOnScopeExit) {
  auto c = Context::WithCancel(Context::Background());
  { CancelGuard g(c); }
  EXPECT_TRUE(c.Done());
}

}  // namespace
}  // namespace orvane
