// The orphan sweep: blob files whose intake failed after the file was
// written (the database refused the row) are kept for a later store of the
// same bytes, and removed once they have gone without a row for the orphan
// age.
//
// Why it never takes a file that an intake is still storing:
//  - an intake writes a new file, or sets the time of an existing one to
//    now, before it inserts the row; the sweep only looks at files older
//    than the age, and only at those that no row names;
//  - the sweep moves a candidate aside first and looks at its time again:
//    an intake that reused it in between made it young (it goes back), and
//    one that comes later no longer finds it and writes it anew;
//  - after its row is in, the intake makes sure the file is there (the
//    sweep may have looked before the row existed) and writes it again if
//    not.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace orvane::quarantine {

namespace fs = platform::fs;
namespace log = platform::log;

namespace {

// Blob ids looked up per statement.
constexpr size_t kLookupBatch = 500;
constexpr auto kSweepTimeout = std::chrono::seconds(60);

const std::string kExistingSQL = "SELECT blob_id FROM quarantine_messages WHERE blob_id = ANY($1)";

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<64 lower-case hex>.eml"
bool isBlobName(std::string_view name) {
  return name.size() == 68 && name.ends_with(".eml") && isHex(name.substr(0, 64));
}

// The hidden ".<name>.XXXXXX.tmp" of writeBlobOnce, and the sweep's own
// ".<name>.sweep.tmp".
bool isTempName(std::string_view name) {
  return name.size() > 5 && name.front() == '.' && name.ends_with(".tmp");
}

bool olderThan(const struct stat& st, const timespec& cutoff) {
  if (st.st_mtim.tv_sec != cutoff.tv_sec) return st.st_mtim.tv_sec < cutoff.tv_sec;
  return st.st_mtim.tv_nsec < cutoff.tv_nsec;
}

struct Candidates {
  std::vector<std::string> blobs;  // blob ids
  std::vector<std::string> temps;  // file names
};

Result<Candidates> scan(const std::string& dir, const timespec& cutoff) {
  Candidates out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;  // nothing stored yet
    return Fail(fs::PathError("open", dir, errno));
  }
  int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(fs::PathError("read", dir, err));
      return out;
    }
    std::string_view name(e->d_name);
    bool blob = isBlobName(name);
    if (!blob && !isTempName(name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || !olderThan(st, cutoff)) continue;
    if (blob) out.blobs.emplace_back(name.substr(0, 64));
    else out.temps.emplace_back(name);
  }
}

// Removes dir/<id>.eml unless it was reused since the cutoff. Returns
// whether it went.
Result<bool> removeOrphan(const std::string& dir, const std::string& id, const timespec& cutoff) {
  std::string path = BlobFilePath(dir, id);
  std::string aside = dir + "/." + id + ".eml.sweep.tmp";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return false;  // discarded meanwhile
    return Fail(fs::PathError("rename", path + " " + aside, errno));
  }
  struct stat st {};
  if (::stat(aside.c_str(), &st) == 0 && !olderThan(st, cutoff)) {
    // An intake reused it just now: put it back, unless that intake has
    // already written a new copy of the same bytes.
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EEXIST && ::link(aside.c_str(), path.c_str()) != 0 && errno != EEXIST)
        return Fail(fs::PathError("rename", aside + " " + path, errno));
      ::unlink(aside.c_str());
    }
    return false;
  }
  if (::unlink(aside.c_str()) != 0 && errno != ENOENT) return Fail(fs::PathError("remove", aside, errno));
  return true;
}

}  // namespace

Result<int64_t> PGRepo::SweepOrphans(const Context& ctx, std::chrono::nanoseconds age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto cutoffNs = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) - age;
  timespec cutoff{};
  cutoff.tv_sec = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(cutoffNs).count());
  cutoff.tv_nsec = static_cast<long>((cutoffNs - std::chrono::seconds(cutoff.tv_sec)).count());

  auto found = scan(blobDir_, cutoff);
  if (!found) return Fail(found.error().Wrap("sweep quarantine"));
  int64_t removed = 0;

  // A temporary file this old belongs to a write that was cut short.
  for (const auto& name : found->temps) {
    if (::unlinkat(AT_FDCWD, (blobDir_ + "/" + name).c_str(), 0) == 0) ++removed;
  }

  for (size_t at = 0; at < found->blobs.size(); at += kLookupBatch) {
    std::vector<std::string> batch(found->blobs.begin() + static_cast<std::ptrdiff_t>(at),
                                   found->blobs.begin() +
                                       static_cast<std::ptrdiff_t>(std::min(found->blobs.size(), at + kLookupBatch)));
    auto rows = pool_->Query(ctx, kExistingSQL, {batch});
    if (!rows) return Fail(rows.error().Wrap("sweep quarantine"));
    std::unordered_set<std::string> named;
    for (const auto& row : *rows) named.emplace(row.Text(0));
    for (const auto& id : batch) {
      if (named.contains(id)) continue;
      auto gone = removeOrphan(blobDir_, id, cutoff);
      if (!gone) return Fail(gone.error().Wrap("sweep quarantine"));
      if (*gone) ++removed;
    }
  }
  return removed;
}

void RunOrphanSweeps(const Context& stop, PGRepo& repo, std::chrono::nanoseconds age) {
  auto every = std::max<std::chrono::nanoseconds>(age, std::chrono::seconds(1));
  do {
    auto ctx = Context::WithTimeout(stop, kSweepTimeout);
    CancelGuard done(ctx);
    auto removed = repo.SweepOrphans(ctx, age);
    if (!removed) {
      if (!stop.Done()) log::Warn("quarantine orphan sweep failed", {log::Err(removed.error())});
    } else if (*removed > 0) {
      log::Info("quarantine orphan sweep removed blob files without a row", {log::Int("removed", *removed)});
    }
  } while (!stop.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(every)));
}

}  // namespace orvane::quarantine
