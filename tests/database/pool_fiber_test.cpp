// The pool on fibers: a statement waiting for the server and a caller
// waiting for a free connection park their fiber, so the event loop's only
// thread keeps running other fibers meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "internal/database/database.hpp"
#include "internal/platform/fiber/loop.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::database {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

Context bg() { return Context::Background(); }

template <typename T>
T await(std::future<T>& f) {
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

TEST(PoolOnFibers, WaitsParkTheFiberNotTheLoopThread) {
  testing::TestDatabase db;
  auto opened = Open(bg(), db.DSN() + " pool_max_conns=1");
  ASSERT_TRUE(opened) << opened.error().Text();
  auto pool = *opened;
  // The test holds an advisory lock on its own connection; the fiber's
  // statement waits for it on the server.
  auto holder = Open(bg(), db.DSN() + " pool_max_conns=1");
  ASSERT_TRUE(holder) << holder.error().Text();
  std::promise<void> locked, unlock;
  std::thread lockThread([&] {
    auto st = (*holder)->WithConn(bg(), [&](Conn& c) -> Status {
      if (auto r = c.Exec(bg(), "SELECT pg_advisory_lock(4242)"); !r) return Fail(r.error());
      locked.set_value();
      unlock.get_future().wait();
      if (auto r = c.Exec(bg(), "SELECT pg_advisory_unlock(4242)"); !r) return Fail(r.error());
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().Text();
  });
  locked.get_future().wait();

  net::io_context ioc{2};
  auto guard = net::make_work_guard(ioc);
  std::thread loop([&] { platform::fiber::RunLoop(ioc, {.Threads = 1, .MaxExtra = 0}); });
  auto go = [&](std::move_only_function<void()> f) { platform::fiber::Spawn(net::make_strand(ioc), std::move(f)); };

  // 1: takes the only connection and waits on the server for the lock.
  std::promise<std::string> first;
  go([&] {
    auto r = pool->QueryRow(bg(), "SELECT pg_advisory_lock(4242), 'got the lock'");
    first.set_value(r ? std::string(r->Text(1)) : r.error().Text());
  });
  // 2: waits for the connection that 1 holds.
  std::promise<std::string> second;
  go([&] {
    auto r = pool->QueryRow(bg(), "SELECT 'second'");
    second.set_value(r ? std::string(r->Text(0)) : r.error().Text());
  });
  // 3: a fiber on the same thread finishes while 1 and 2 wait.
  std::promise<int> third;
  go([&] { third.set_value(3); });
  auto t = third.get_future();
  EXPECT_EQ(await(t), 3);
  auto s = second.get_future();
  EXPECT_EQ(s.wait_for(100ms), std::future_status::timeout);

  // A deadline ends a waiting statement on a fiber as it does on a thread.
  std::promise<bool> cut;
  go([&] {
    auto ctx = Context::WithTimeout(bg(), 50ms);
    auto r = pool->Exec(ctx, "SELECT 1");  // waits for the connection 1 holds
    cut.set_value(!r && r.error().Is(kDeadlineExceeded));
  });
  auto c = cut.get_future();
  EXPECT_TRUE(await(c));

  unlock.set_value();
  auto f = first.get_future();
  EXPECT_EQ(await(f), "got the lock");
  EXPECT_EQ(await(s), "second");
  guard.reset();
  loop.join();
  lockThread.join();
}

}  // namespace
}  // namespace orvane::database
