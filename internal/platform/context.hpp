#pragma once
// Context: a deadline plus cancellation, passed to every database call, child
// process and outgoing HTTP call. Cheap to copy (shared state). A derived
// context ends when its parent ends, when its own deadline passes, or when it
// is cancelled; ending never propagates upward.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/platform/errors.hpp"

namespace orvane {

inline const ErrorKind kDeadlineExceeded{"context deadline exceeded"};
inline const ErrorKind kCanceled{"context canceled"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();
  // Derived contexts.
  static Context WithTimeout(const Context& parent, Clock::duration d);
  static Context WithDeadline(const Context& parent, Clock::time_point t);
  static Context WithCancel(const Context& parent);

  // Ends this context (and its descendants) with kCanceled. Idempotent.
  void Cancel() const;

  // True once the context has ended (deadline passed or cancelled).
  bool Done() const;
  // kDeadlineExceeded or kCanceled once Done(); an empty Error before.
  Error Err() const;
  // The effective deadline (the earliest of this context and its ancestors).
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline; nullopt when there is none. Never negative.
  std::optional<Clock::duration> Remaining() const;
  // Blocks until Done() or until d has passed; returns Done().
  bool WaitFor(Clock::duration d) const;
  // Runs fn once when the context ends (at once if it already has). The
  // callback runs on the thread that ends the context (Cancel or the waiter
  // that notices the deadline); keep it short and non-blocking.
  void OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Cancels a context when it goes out of scope.
class CancelGuard {
 public:
  explicit CancelGuard(Context c) : c_(std::move(c)) {}
  ~CancelGuard() { c_.Cancel(); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  Context c_;
};

}  // namespace orvane
