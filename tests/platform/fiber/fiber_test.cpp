// Fibers on a real Asio event loop: switching, parking, file-descriptor
// waits, the blocking pool and the loop's replacement of blocked threads.
// Most cases run the loop on ONE thread with no extra threads allowed: a wait
// that held the thread instead of parking the fiber would then stop every
// other fiber, and the test would fail on its (generous) time-out.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "internal/platform/context.hpp"
#include "internal/platform/fiber/fiber.hpp"
#include "internal/platform/fiber/loop.hpp"

namespace orvane::platform::fiber {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// An event loop on its own threads until the fixture ends.
class Loop {
 public:
  explicit Loop(LoopOptions o = {.Threads = 1, .MaxExtra = 0}) : guard_(net::make_work_guard(ioc_)) {
    runner_ = std::thread([this, o] { RunLoop(ioc_, o); });
  }
  ~Loop() {
    guard_.reset();
    runner_.join();
  }
  // A fiber on a strand of its own.
  void Go(std::move_only_function<void()> body) { Spawn(net::make_strand(ioc_), std::move(body)); }

 private:
  net::io_context ioc_{2};
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread runner_;
};

template <typename T>
T await(std::future<T>& f) {
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

TEST(Fiber, ManyFibersParkAndResumeFromOtherThreads) {
  // Each fiber parks five times and is woken by a plain thread; every
  // fiber's own locals must survive the switches.
  constexpr int kFibers = 200, kRounds = 5;
  std::atomic<long> total{0};
  std::promise<void> allDone;
  std::atomic<int> left{kFibers};
  {
    Loop loop({.Threads = 2, .MaxExtra = 0});
    for (int i = 0; i < kFibers; ++i) {
      loop.Go([&, i] {
        EXPECT_TRUE(InFiber());
        long mine = 0;
        for (int r = 0; r < kRounds; ++r) {
          bool woken = Park(10s, [](Waker w) { std::thread([w] { w.Wake(); w.Wake(); }).detach(); });
          EXPECT_TRUE(woken);
          mine += i * kRounds + r;
        }
        total += mine;
        if (--left == 0) allDone.set_value();
      });
    }
    auto f = allDone.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  }
  long n = long{kFibers} * kRounds;
  EXPECT_EQ(total.load(), n * (n - 1) / 2);
  EXPECT_FALSE(InFiber());
}

TEST(Fiber, ParkEndsAtItsTimeOutAndALateWakeIsHarmless) {
  Loop loop;
  std::promise<bool> result;
  Waker kept;
  loop.Go([&] { result.set_value(Park(20ms, [&](Waker w) { kept = w; })); });
  auto f = result.get_future();
  EXPECT_FALSE(await(f));
  kept.Wake();  // after the park ended: nothing happens
  // The loop still works.
  std::promise<int> again;
  loop.Go([&] { again.set_value(7); });
  auto g = again.get_future();
  EXPECT_EQ(await(g), 7);
}

TEST(Fiber, ExceptionsUnwindOnTheFiberStackAcrossParks) {
  Loop loop;
  std::promise<std::string> out;
  loop.Go([&] {
    std::string seen;
    try {
      Park(1ms, [](Waker) {});
      throw std::runtime_error("thrown after a park");
    } catch (const std::exception& e) {
      seen = e.what();
    }
    Park(1ms, [](Waker) {});
    out.set_value(seen);
  });
  auto f = out.get_future();
  EXPECT_EQ(await(f), "thrown after a park");
}

TEST(Fiber, WaitFDParksOnlyTheFiber) {
  int p[2], q[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::pipe(q), 0);
  Loop loop;
  std::promise<int> readable, idle;
  // Nothing to read: a fiber waits for the pipe...
  loop.Go([&] { readable.set_value(WaitFD(p[0], POLLIN, 10s)); });
  // ...while another one, on the same single thread, times out on another
  // pipe and then finds it not ready within a zero wait.
  loop.Go([&] {
    int first = WaitFD(q[0], POLLIN, 30ms);
    int zero = WaitFD(q[0], POLLIN, 0ms);
    idle.set_value(first == 0 && zero == 0 ? 1 : -1);
  });
  auto i = idle.get_future();
  EXPECT_EQ(await(i), 1);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  auto r = readable.get_future();
  EXPECT_EQ(await(r) & POLLIN, POLLIN);
  // Ready already: answered without parking; writable end reports POLLOUT.
  std::promise<int> both;
  loop.Go([&] { both.set_value(WaitFD(p[0], POLLIN, 10s) | WaitFD(p[1], POLLOUT, 10s)); });
  auto b = both.get_future();
  EXPECT_EQ(await(b) & (POLLIN | POLLOUT), POLLIN | POLLOUT);
  for (int fd : {p[0], p[1], q[0], q[1]}) ::close(fd);
}

TEST(Fiber, BlockingRunsOnThePoolAndKeepsTheLoopFree) {
  Loop loop;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::thread::id> blockingThread;
  std::promise<std::string> result;
  std::thread::id loopThread;
  loop.Go([&] {
    loopThread = std::this_thread::get_id();
    std::string r = Blocking([&] {
      blockingThread.set_value(std::this_thread::get_id());
      released.wait();  // holds a pool thread, not the loop
      return std::string("from the pool");
    });
    result.set_value(r);
  });
  auto bt = blockingThread.get_future();
  auto pooled = await(bt);
  // The loop's only thread still runs other fibers.
  std::promise<int> other;
  loop.Go([&] { other.set_value(1); });
  auto o = other.get_future();
  EXPECT_EQ(await(o), 1);
  release.set_value();
  auto r = result.get_future();
  EXPECT_EQ(await(r), "from the pool");
  EXPECT_NE(pooled, loopThread);

  // Exceptions come back to the fiber; outside a fiber it runs in place.
  std::promise<std::string> thrown;
  loop.Go([&] {
    try {
      Blocking([]() -> int { throw std::runtime_error("failed in the pool"); });
      thrown.set_value("no exception");
    } catch (const std::exception& e) {
      thrown.set_value(e.what());
    }
  });
  auto t = thrown.get_future();
  EXPECT_EQ(await(t), "failed in the pool");
  EXPECT_EQ(Blocking([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
}

TEST(Fiber, ContextWaitParksAndEndsOnCancel) {
  Loop loop;
  Context ctx = Context::WithCancel(Context::Background());
  std::promise<bool> ended;
  loop.Go([&] { ended.set_value(ctx.WaitFor(30s)); });
  // The waiting fiber does not hold the only thread.
  std::promise<int> other;
  loop.Go([&] { other.set_value(2); });
  auto o = other.get_future();
  EXPECT_EQ(await(o), 2);
  ctx.Cancel();
  auto e = ended.get_future();
  EXPECT_TRUE(await(e));
  // A wait that times out reports a live context.
  std::promise<bool> timedOut;
  Context live = Context::WithCancel(Context::Background());
  loop.Go([&] { timedOut.set_value(live.WaitFor(10ms)); });
  auto t = timedOut.get_future();
  EXPECT_FALSE(await(t));
  live.Cancel();
}

TEST(Fiber, TheLoopReplacesAThreadThatAFiberBlocks) {
  // A fiber that blocks its thread (a wait that does not park) takes one of
  // the loop's threads; the loop adds another so that the rest goes on, and
  // retires it once the block is over.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> blocking;
  std::promise<int> other;
  {
    Loop loop({.Threads = 1, .MaxExtra = 1, .BlockedAfter = 5ms});
    loop.Go([&] {
      blocking.set_value();
      released.wait();
    });
    auto b = blocking.get_future();
    await(b);
    loop.Go([&] { other.set_value(3); });
    auto o = other.get_future();
    EXPECT_EQ(await(o), 3);
    release.set_value();
  }
}

}  // namespace
}  // namespace orvane::platform::fiber
