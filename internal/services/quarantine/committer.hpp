#pragma once
// PGRepo's intake committer (package-internal): the intakes whose blob file
// is written and synced wait here while one thread makes a batch of them
// durable together: one folder sync, one INSERT for their rows, one for
// their audit entries, one commit. See PGRepo::Store.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"
#include "internal/platform/fiber/fiber.hpp"
#include "internal/services/quarantine/message.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace orvane::quarantine {

// One intake handed to the committer: its row's values, not its bytes.
struct pendingIntake {
  StoreRequest Req;
  std::string BlobID;
  int64_t Size = 0;
  std::optional<StoreAudit> Audit;
  Context Ctx;  // the request's
  std::optional<Result<Message>> Outcome{};  // set by the committer, under its lock
  platform::fiber::Waker Waker{};            // of a fiber waiting for Outcome, under the lock
};

class intakeCommitter {
 public:
  intakeCommitter(std::shared_ptr<database::Pool> pool, std::string blobDir, std::string nodeID)
      : pool_(std::move(pool)), blobDir_(std::move(blobDir)), nodeID_(std::move(nodeID)) {}
  // Commits what was handed in already, then stops the thread.
  ~intakeCommitter();
  intakeCommitter(const intakeCommitter&) = delete;
  intakeCommitter& operator=(const intakeCommitter&) = delete;

  // The row as committed, or the error of this intake's row. When ctx ends
  // first its error is returned; the row may still be committed then (as
  // a statement cut short at its commit may be).
  Result<Message> Commit(const Context& ctx, pendingIntake in);

 private:
  using Item = std::shared_ptr<pendingIntake>;
  void run();
  // The next batch from the queue (called locked): at most kMaxIntakeBatch,
  // one per blob id (a second store of the same bytes waits for the next
  // batch, as one statement cannot insert and update the same row).
  // Intakes whose context has ended get its error instead.
  std::vector<Item> take();
  // Sets each item's outcome (unlocked; published by the caller).
  void commit(const std::vector<Item>& batch, std::vector<Result<Message>>& out);
  // One transaction for the items' rows and audit entries.
  Result<std::vector<Message>> commitTogether(const Context& ctx, std::span<const Item> items);

  std::shared_ptr<database::Pool> pool_;
  std::string blobDir_;
  std::string nodeID_;

  std::mutex mu_;
  std::condition_variable work_;  // the thread waits for intakes
  std::condition_variable done_;  // intakes wait for their outcome
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::thread thread_;  // started by the first Commit
};

}  // namespace orvane::quarantine
