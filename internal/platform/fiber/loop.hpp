#pragma once
// The event-loop side of fibers (Asio): starting a fiber on an executor and
// the threads that run an io_context. Included by the HTTP server only.
#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace orvane::platform::fiber {

// Starts body on a new fiber whose every step runs through ex, which must run
// one handler at a time (a strand, or an io_context run by one thread).
// Exceptions escaping body end the process, as on a thread.
void Spawn(const boost::asio::any_io_executor& ex, std::move_only_function<void()> body);

struct LoopOptions {
  size_t Threads = 2;  // threads that run the io_context
  // Threads added, at most, while others are stuck in a fiber that blocks
  // (a call that waits without parking): each blocked thread is replaced so
  // that Threads of them keep serving. 0: none.
  size_t MaxExtra = 32;
  // A fiber step running longer than this counts its thread as blocked.
  std::chrono::milliseconds BlockedAfter{10};
};

// Runs ioc on LoopOptions::Threads threads (the caller's among them) until it
// runs out of work, adding threads while fibers block some of them and
// retiring them once they are surplus. Returns when every thread is done.
// Exceptions thrown by handlers are dropped; the loop goes on.
void RunLoop(boost::asio::io_context& ioc, const LoopOptions& o);

}  // namespace orvane::platform::fiber
