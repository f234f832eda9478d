// Retention: messages older than the retention age go, row first (in
// batches, one statement each), then their blob files.
//
// Blob ids are unique in the table (one row per distinct message), so a file
// belongs to exactly one row. Still, the same bytes may arrive again while
// their old row is being purged, and that intake may reuse the old file. So
// a file is moved aside first, and only removed when no row names its blob
// id afterwards; otherwise it goes back. An intake's row committed after
// that check is followed by the intake's own check of its file, which then
// finds it missing and writes it anew (see Store). The same holds for rows
// of other nodes, whose files are not here: nothing to remove.
//
// A file that cannot be removed after its row is gone is left to the orphan
// sweep of orvane-api, which takes files no row names.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace orvane::quarantine {

namespace fs = platform::fs;
namespace log = platform::log;

namespace {

// One cutoff per run, in the database's clock (received_at is set by it).
const std::string kCutoffSQL = "SELECT now() - $1::bigint * interval '1 second'";

// One statement per batch, so each batch is its own short transaction; rows
// locked by a running release or re-store are skipped (a re-store makes them
// young again anyway).
const std::string kPurgeBatchSQL =
    "DELETE FROM quarantine_messages WHERE id IN ("
    "SELECT id FROM quarantine_messages WHERE received_at < $1::timestamptz"
    " ORDER BY received_at LIMIT $2 FOR UPDATE SKIP LOCKED)"
    " RETURNING blob_id";

const std::string kDueSQL =
    "SELECT id, blob_id FROM quarantine_messages WHERE received_at < $1::timestamptz AND id > $2"
    " ORDER BY id LIMIT $3";

constexpr auto kRetentionPassTimeout = std::chrono::minutes(30);

const std::string kNamedSQL = "SELECT blob_id FROM quarantine_messages WHERE blob_id = ANY($1)";

std::string asidePath(const std::string& dir, const std::string& id) {
  // A dot name ending in .tmp: the orphan sweep clears one left by a crash.
  return dir + "/." + id + ".eml.purge.tmp";
}

// Puts a file moved aside back, unless a new copy of the same bytes is in
// place already.
Status putBack(const std::string& aside, const std::string& path) {
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  if (errno != EEXIST && ::link(aside.c_str(), path.c_str()) != 0 && errno != EEXIST)
    return Fail(fs::PathError("rename", aside + " " + path, errno));
  ::unlink(aside.c_str());
  return Ok();
}

struct Moved {
  std::string id, path, aside;
};

// Removes the blob files of rows just deleted; counts into c. The first
// error is returned after every file had its turn.
Status removeBlobs(const Context& ctx, database::Pool& pool, const std::string& dir,
                   const std::vector<std::string>& ids, PurgeCounts& c) {
  std::optional<Error> first;
  std::vector<Moved> moved;
  for (const auto& id : ids) {
    Moved m{id, BlobFilePath(dir, id), asidePath(dir, id)};
    if (::rename(m.path.c_str(), m.aside.c_str()) != 0) {
      // Missing is fine: discarded, never here (another node) or gone already.
      if (errno != ENOENT && !first) first = fs::PathError("rename", m.path + " " + m.aside, errno);
      continue;
    }
    moved.push_back(std::move(m));
  }
  if (moved.empty()) return first ? Status(Fail(*first)) : Ok();

  std::vector<std::string> movedIDs;
  movedIDs.reserve(moved.size());
  for (const auto& m : moved) movedIDs.push_back(m.id);
  auto named = pool.Query(ctx, kNamedSQL, {movedIDs});
  std::unordered_set<std::string> keep;
  if (named) {
    for (const auto& row : *named) keep.emplace(row.Text(0));
  } else {
    // Unknown: keep them all; without a row they fall to the orphan sweep.
    keep.insert(movedIDs.begin(), movedIDs.end());
    if (!first) first = named.error();
  }
  for (const auto& m : moved) {
    if (keep.contains(m.id)) {
      if (auto st = putBack(m.aside, m.path); !st && !first) first = st.error();
      continue;
    }
    struct stat st {};
    const bool sized = ::stat(m.aside.c_str(), &st) == 0;
    if (::unlink(m.aside.c_str()) != 0) {
      if (errno != ENOENT && !first) first = fs::PathError("remove", m.aside, errno);
      continue;
    }
    ++c.Files;
    if (sized) c.Bytes += st.st_size;
  }
  return first ? Status(Fail(*first)) : Ok();
}

}  // namespace

PurgeResult PGRepo::PurgeOlderThan(const Context& ctx, const PurgeOptions& opt) {
  PurgeResult res;
  auto fail = [&](const Error& e) {
    res.Err = e.Wrap("purge quarantine");
    return res;
  };
  if (opt.Age.count() <= 0) return fail(Error("the age must be positive"));
  const int64_t batch = std::max<int64_t>(opt.BatchSize, 1);

  auto cutoffRow = pool_->QueryRow(ctx, kCutoffSQL, {static_cast<int64_t>(opt.Age.count())});
  if (!cutoffRow) return fail(cutoffRow.error());
  const platform::Time cutoff = cutoffRow->Time(0);

  if (opt.DryRun) {
    int64_t after = 0;
    for (;;) {
      auto rows = pool_->Query(ctx, kDueSQL, {cutoff, after, batch});
      if (!rows) return fail(rows.error());
      for (const auto& row : *rows) {
        ++res.Counts.Rows;
        after = row.Int64(0);
        struct stat st {};
        if (::stat(BlobFilePath(blobDir_, row.Text(1)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          ++res.Counts.Files;
          res.Counts.Bytes += st.st_size;
        }
      }
      if (static_cast<int64_t>(rows->Size()) < batch) return res;
    }
  }

  for (;;) {
    auto rows = pool_->Query(ctx, kPurgeBatchSQL, {cutoff, batch});
    if (!rows) return fail(rows.error());
    std::vector<std::string> ids;
    ids.reserve(rows->Size());
    for (const auto& row : *rows) ids.emplace_back(row.Text(0));
    res.Counts.Rows += static_cast<int64_t>(ids.size());
    if (auto st = removeBlobs(ctx, *pool_, blobDir_, ids, res.Counts); !st) return fail(st.error());
    if (static_cast<int64_t>(ids.size()) < batch) return res;
    if (opt.Pause.count() > 0 ? ctx.WaitFor(opt.Pause) : ctx.Done()) return fail(ctx.Err());
  }
}

void RunRetentionPass(const Context& stop, PGRepo& repo, int64_t days) {
  if (days <= 0) return;
  // A database that hangs ends the pass; the next one goes on from there.
  auto ctx = Context::WithTimeout(stop, kRetentionPassTimeout);
  CancelGuard done(ctx);
  auto res = repo.PurgeOlderThan(ctx, {.Age = std::chrono::days(days)});
  if (res.Err && !stop.Done()) {
    log::Warn("quarantine retention failed",
              {log::Int("rows", res.Counts.Rows), log::Int("files", res.Counts.Files), log::Err(*res.Err)});
    return;
  }
  // Also when a stop cut the pass short: what went is said once.
  if (res.Counts.Rows > 0 || res.Counts.Files > 0) {
    log::Info("quarantine retention removed old messages",
              {log::Int("days", days), log::Int("rows", res.Counts.Rows), log::Int("files", res.Counts.Files)});
  }
}

}  // namespace orvane::quarantine
