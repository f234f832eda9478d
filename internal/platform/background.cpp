/*
 * Runs the job on one worker thread, started by the first Kick. Kick sets pending_ and wakes the
 * loop, which clears it, runs the job once outside the lock under a fresh timeout context, then
 * wakes Drain. The destructor sets stopping_, cancels that context and joins the thread.
 */
#include "internal/platform/background.hpp"

#include <utility>

namespace orvane {

BackgroundJob::BackgroundJob(Job job, Context::Clock::duration timeout) : job_(std::move(job)), timeout_(timeout) {}

BackgroundJob::~BackgroundJob() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (current_) current_->Cancel();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundJob::Kick() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    pending_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  cv_.notify_all();
}

void BackgroundJob::Drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopping_ || (!pending_ && !running_); });
}

void BackgroundJob::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) break;
    pending_ = false;
    running_ = true;
    current_ = Context::WithTimeout(Context::Background(), timeout_);
    // The copy lets the job run unlocked while current_ stays set, so the destructor can still
    // reach it to call Cancel.
    Context ctx = *current_;
    lock.unlock();
    job_(ctx);
    ctx.Cancel();
    lock.lock();
    current_.reset();
    running_ = false;
    cv_.notify_all();
  }
  running_ = false;
  cv_.notify_all();
}

}  // namespace orvane
