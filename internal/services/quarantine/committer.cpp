// Group commit of quarantine intakes. Each intake has written and synced its
// blob file before it gets here; nothing is answered before the folder entry
// of its file and its row (with its audit entry) are durable. While one batch
// commits the next one gathers, so there is no timer: an intake that comes
// alone is committed at once.
#include "internal/services/quarantine/committer.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "internal/database/records.hpp"
#include "internal/services/audit/audit.hpp"

namespace orvane::quarantine {

namespace {

// How often a waiting intake looks at its own context.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

const std::string& selectList() {
  static const std::string s = kMessageFields.SelectList();
  return s;
}

// The rows of n intakes in one statement. A second store of known bytes
// refreshes only the time, the score and (when one is given) the reason: a
// released or discarded row never comes back to life.
std::string storeSQL(size_t n) {
  std::string sql =
      "INSERT INTO quarantine_messages"
      " (domain_id, blob_id, sender, recipient, subject, rspamd_score, reason, size_bytes, node_id) VALUES ";
  for (size_t i = 0; i < n; ++i) {
    const size_t p = i * 9;
    sql += fmt::format("{}(${}, ${}, ${}, ${}, NULLIF(${}, ''), ${}, NULLIF(${}, ''), ${}, ${})", i == 0 ? "" : ", ",
                       p + 1, p + 2, p + 3, p + 4, p + 5, p + 6, p + 7, p + 8, p + 9);
  }
  sql +=
      " ON CONFLICT (blob_id) DO UPDATE SET"
      " received_at = EXCLUDED.received_at,"
      " rspamd_score = EXCLUDED.rspamd_score,"
      " reason = COALESCE(EXCLUDED.reason, quarantine_messages.reason)"
      " RETURNING " +
      selectList();
  return sql;
}

}  // namespace

intakeCommitter::~intakeCommitter() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<Message> intakeCommitter::Commit(const Context& ctx, pendingIntake in) {
  auto item = std::make_shared<pendingIntake>(std::move(in));
  std::unique_lock lk(mu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  queue_.push_back(item);
  work_.notify_one();
  while (!item->Outcome) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (platform::fiber::InFiber()) {
      // Only the fiber waits; the committer wakes it with the outcome.
      platform::fiber::Park(kWaitSlice, [&](platform::fiber::Waker w) {
        item->Waker = std::move(w);
        lk.unlock();
      });
      lk.lock();
    } else {
      done_.wait_for(lk, kWaitSlice);
    }
  }
  return std::move(*item->Outcome);
}

std::vector<intakeCommitter::Item> intakeCommitter::take() {
  std::vector<Item> batch;
  std::unordered_set<std::string_view> blobs;
  for (auto it = queue_.begin(); it != queue_.end() && batch.size() < kMaxIntakeBatch;) {
    Item& in = *it;
    if (in->Ctx.Done()) {
      in->Outcome = Fail(in->Ctx.Err());
      in->Waker.Wake();
      it = queue_.erase(it);
      continue;
    }
    if (!blobs.insert(in->BlobID).second) {
      ++it;
      continue;
    }
    batch.push_back(std::move(in));
    it = queue_.erase(it);
  }
  return batch;
}

void intakeCommitter::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    std::vector<Item> batch = take();
    if (batch.empty()) {
      done_.notify_all();  // intakes whose context ended
      continue;
    }
    lk.unlock();
    std::vector<Result<Message>> out(batch.size());
    commit(batch, out);
    lk.lock();
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->Outcome = std::move(out[i]);
      batch[i]->Waker.Wake();
    }
    done_.notify_all();
  }
}

void intakeCommitter::commit(const std::vector<Item>& batch, std::vector<Result<Message>>& out) {
  // Every file of the batch was renamed into place before it was handed in:
  // one sync of the folder makes all their names durable before any row
  // names them.
  syncFolder(blobDir_);

  // The batch may run until the last of its intakes gives up.
  std::optional<Context::Clock::time_point> until;
  bool unbounded = false;
  for (const auto& in : batch) {
    auto d = in->Ctx.Deadline();
    if (!d) unbounded = true;
    else if (!until || *d > *until) until = d;
  }
  Context ctx = unbounded || !until ? Context::WithCancel(Context::Background())
                                    : Context::WithDeadline(Context::Background(), *until);
  CancelGuard done(ctx);

  auto together = commitTogether(ctx, batch);
  if (together) {
    for (size_t i = 0; i < batch.size(); ++i) out[i] = std::move((*together)[i]);
    return;
  }
  if (batch.size() == 1) {
    out[0] = Fail(together.error());
    return;
  }
  // One of them may have failed the rest (a domain that does not exist, a
  // value the table refuses): each on its own, under its own context.
  for (size_t i = 0; i < batch.size(); ++i) {
    auto alone = commitTogether(batch[i]->Ctx, std::span<const Item>(&batch[i], 1));
    if (alone) out[i] = std::move(alone->front());
    else out[i] = Fail(alone.error());
  }
}

Result<std::vector<Message>> intakeCommitter::commitTogether(const Context& ctx, std::span<const Item> items) {
  database::Params args;
  for (const auto& in : items) {
    args.Add(in->Req.DomainID)
        .Add(in->BlobID)
        .Add(in->Req.Sender)
        .Add(in->Req.Recipient)
        .Add(in->Req.Subject)
        .Add(in->Req.RspamdScore)
        .Add(in->Req.Reason)
        .Add(in->Size)
        .Add(nodeID_);
  }
  const std::string sql = storeSQL(items.size());
  std::vector<Message> stored(items.size());
  auto st = pool_->Tx(ctx, [&](database::Conn& c) -> Status {
    auto rows = c.Query(ctx, sql, args);
    if (!rows) return Fail(rows.error());
    // RETURNING promises no order; the blob ids of a batch are distinct.
    std::vector<bool> seen(items.size(), false);
    for (const auto& row : *rows) {
      auto m = database::ScanRecord<Message>(row);
      if (!m) return Fail(m.error());
      auto at = std::find_if(items.begin(), items.end(), [&](const Item& in) { return in->BlobID == m->BlobID; });
      if (at == items.end()) return Failf("store quarantine batch: unexpected blob id {}", m->BlobID);
      const auto i = static_cast<size_t>(at - items.begin());
      seen[i] = true;
      stored[i] = std::move(*m);
    }
    if (std::find(seen.begin(), seen.end(), false) != seen.end())
      return Failf("store quarantine batch: {} rows for {} messages", rows->Size(), items.size());

    std::vector<audit::Entry> entries;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i]->Audit) continue;
      audit::Entry e;
      e.Actor = items[i]->Audit->Actor;
      e.Action = items[i]->Audit->Action;
      e.Subject = ShortID(stored[i].BlobID);
      e.Detail = audit::MustMarshalDetail(stored[i]);
      entries.push_back(std::move(e));
    }
    if (entries.empty()) return Ok();
    // An audit failure never costs the messages their rows.
    if (auto sp = c.Exec(ctx, "SAVEPOINT audit"); !sp) return Fail(sp.error());
    if (audit::LogAll(ctx, c, entries)) return Ok();
    if (auto back = c.Exec(ctx, "ROLLBACK TO SAVEPOINT audit"); !back) return Fail(back.error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return stored;
}

}  // namespace orvane::quarantine
