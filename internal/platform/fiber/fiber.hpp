#pragma once
// Stackful fibers for request handlers. orvane-api runs each handler on a
// fiber on its event loop; where the handler waits (the database socket, a
// wake-up from another thread, work handed to the blocking pool) the fiber is
// parked and the thread goes on serving other connections. Handler code stays
// straight-line. Code outside a fiber (orvane-ctl, the scheduler, plain
// threads) makes the same calls and simply blocks.
//
// A parked fiber may resume on another thread. Code that can run on a fiber
// therefore keeps no thread_local state, no locked mutex and no caught
// exception (an open catch block) across a call that waits.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvane::platform::fiber {

// True while the calling code runs on a fiber.
bool InFiber();

// Waits until fd is ready for events (POLLIN and/or POLLOUT) or timeout
// passes: the ready events (POLLERR/POLLHUP count as ready), 0 at the
// time-out, -1 with errno set on failure. On a fiber only the fiber waits.
int WaitFD(int fd, short events, std::chrono::milliseconds timeout);

struct ParkState;

// Ends one Park early. Callable from any thread, any number of times, also
// after the park ended (then it does nothing). Cheap to copy.
class Waker {
 public:
  Waker() = default;
  void Wake() const;
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend bool Park(std::chrono::nanoseconds, const std::function<void(Waker)>&);
  explicit Waker(std::shared_ptr<ParkState> st) : st_(std::move(st)) {}
  std::shared_ptr<ParkState> st_;
};

// Parks the calling fiber until the Waker handed to arm is woken or timeout
// passes; true when woken. arm runs on the fiber just before it parks (hand
// the waker to whoever will wake it there). Only on a fiber.
bool Park(std::chrono::nanoseconds timeout, const std::function<void(Waker)>& arm);

namespace detail {
// Runs fn(arg) on the blocking pool while the calling fiber is parked.
void RunBlocking(void (*fn)(void*), void* arg);
}  // namespace detail

// Runs fn where blocking is harmless: on a fiber, on the small bounded pool
// of blocking threads while the fiber is parked (so a slow child process,
// password hash or file sync never holds an event-loop thread); elsewhere,
// right here. fn's result or exception comes back to the caller.
template <typename F>
std::invoke_result_t<F&> Blocking(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (!InFiber()) return fn();
  struct Call {
    std::remove_reference_t<F>* fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
    std::exception_ptr err{};
  } call{&fn, {}, {}};
  detail::RunBlocking(
      [](void* p) {
        auto* c = static_cast<Call*>(p);
        try {
          if constexpr (std::is_void_v<R>) (*c->fn)();
          else c->out.emplace((*c->fn)());
        } catch (...) {
          c->err = std::current_exception();
        }
      },
      &call);
  if (call.err) std::rethrow_exception(call.err);
  if constexpr (!std::is_void_v<R>) return std::move(*call.out);
}

}  // namespace orvane::platform::fiber
