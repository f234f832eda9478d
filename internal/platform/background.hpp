#pragma once
// One job that runs on a thread of its own whenever it is kicked, e.g. the
// rebuild of generated files after a change. Kicks that arrive while a run
// is going on coalesce into one more run, so runs never overlap (no older
// state written over a newer one) and the last run always starts after the
// last kick. The destructor cancels a running job and waits for it, so a
// run never outlives what it uses.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/context.hpp"

namespace orvane {

class BackgroundJob {
 public:
  // Reports its own failures (logging lives above this layer).
  using Job = std::function<void(const Context& ctx)>;

  // timeout: each run's own deadline (requests that kick it do not lend
  // theirs).
  BackgroundJob(Job job, Context::Clock::duration timeout);
  ~BackgroundJob();
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  // Asks for a run and returns at once.
  void Kick();
  // Waits until nothing is pending or running.
  void Drain();

 private:
  void loop();

  Job job_;
  Context::Clock::duration timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false, running_ = false, stopping_ = false;
  std::optional<Context> current_;  // the running job's context, to cancel it
  std::thread thread_;              // started by the first Kick
};

}  // namespace orvane
