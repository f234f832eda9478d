#include "internal/platform/context.hpp"

#include "internal/platform/fiber/fiber.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace orvane {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;           // ended by Cancel or by a parent
  Error err;                       // why it ended
  std::optional<Clock::time_point> deadline;  // effective (min with parent)
  std::vector<std::weak_ptr<State>> children;
  size_t sweepAt = 16;             // children count at which the gone ones are dropped
  std::vector<std::function<void()>> callbacks;
  std::shared_ptr<State> parent;   // keeps ancestors alive for deadline lookups

  // Ends this state and every descendant; callbacks run outside the lock.
  void end(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (canceled) return;
      canceled = true;
      err = why;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& fn : cbs) fn();
    for (auto& w : kids)
      if (auto k = w.lock()) k->end(why);
  }

  // Checks the deadline and ends the state if it has passed.
  bool done() {
    std::optional<Clock::time_point> dl;
    {
      std::lock_guard lk(mu);
      if (canceled) return true;
      dl = deadline;
    }
    if (dl && Clock::now() >= *dl) {
      end(Error(kDeadlineExceeded));
      return true;
    }
    return false;
  }
};

namespace {

std::shared_ptr<Context::State> derive(const std::shared_ptr<Context::State>& parent,
                                        std::optional<Context::Clock::time_point> dl) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  bool parentEnded = false;
  Error parentErr;
  {
    std::lock_guard lk(parent->mu);
    if (parent->deadline && (!dl || *parent->deadline < *dl)) dl = parent->deadline;
    if (parent->canceled) {
      parentEnded = true;
      parentErr = parent->err;
    } else {
      // Drop links to children that are gone, so long-lived parents stay
      // small; only now and then, as it walks them all.
      if (parent->children.size() >= parent->sweepAt) {
        std::erase_if(parent->children, [](auto& w) { return w.expired(); });
        parent->sweepAt = std::max<size_t>(16, 2 * parent->children.size());
      }
      parent->children.push_back(s);
    }
  }
  s->deadline = dl;
  if (parentEnded) s->end(parentErr);
  return s;
}

}  // namespace

Context Context::Background() {
  static const auto bg = std::make_shared<State>();
  return Context(bg);
}

Context Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point t) {
  return Context(derive(parent.s_, t));
}

Context Context::WithCancel(const Context& parent) {
  return Context(derive(parent.s_, std::nullopt));
}

void Context::Cancel() const { s_->end(Error(kCanceled)); }

bool Context::Done() const { return s_->done(); }

Error Context::Err() const {
  if (!s_->done()) return Error();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto dl = Deadline();
  if (!dl) return std::nullopt;
  auto left = *dl - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitFor(Clock::duration d) const {
  if (platform::fiber::InFiber()) {
    // Only the fiber waits: woken by the end of the context or the time.
    if (Done()) return true;
    auto left = d;
    if (auto rem = Remaining(); rem && *rem < left) left = *rem;
    platform::fiber::Park(left, [&](platform::fiber::Waker w) { OnDone([w] { w.Wake(); }); });
    return Done();
  }
  auto until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lk, until, [&] { return s_->canceled; });
  lk.unlock();
  return s_->done();
}

void Context::OnDone(std::function<void()> fn) const {
  if (!s_->done()) {
    std::lock_guard lk(s_->mu);
    if (!s_->canceled) {
      s_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace orvane
