// Blob files: written once through a temporary sibling, read in chunks,
// removed on discard.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "internal/platform/fs/fs.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace orvane::quarantine {

namespace fs = platform::fs;

namespace {

class FD {
 public:
  explicit FD(int fd = -1) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  // Closes now and reports close's own error (errno), which for a freshly
  // written file may be the first sign of a failed write-back.
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Moves tmp to path unless path exists. false: path was there already.
Result<bool> renameNoReplace(const std::string& tmp, const std::string& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS) return Fail(fs::PathError("rename", tmp + " " + path, err));
  // A file system without RENAME_NOREPLACE: a hard link is just as
  // exclusive.
  if (::link(tmp.c_str(), path.c_str()) == 0) return true;
  err = errno;
  if (err == EEXIST) return false;
  if (err != EPERM && err != EOPNOTSUPP) return Fail(fs::PathError("link", tmp + " " + path, err));
  // Neither is available: a plain rename, which at worst replaces a file
  // written concurrently with these same bytes.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(fs::PathError("rename", tmp + " " + path, errno));
  return true;
}

}  // namespace

// The rename is durable only once the folder's entry is on disk; a failure
// here leaves a complete file behind, so it is not reported.
void syncFolder(const std::string& dir) {
  FD d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) (void)::fsync(d.get());
}

Result<bool> writeBlobOnce(const std::string& path, std::string_view body, FolderSync sync) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // A file kept from an earlier intake is about to get a row: its fresh
    // time tells the orphan sweep to leave it. If the sweep took it away in
    // the meantime, it is written again below.
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0 || errno != ENOENT) return false;
  } else if (errno != ENOENT) {
    // Only a file that is certainly absent is written; one that cannot be
    // examined is left alone.
    return false;
  }

  std::string dir = parentDir(path);
  std::string name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  // A dot name with a .tmp suffix: never mistaken for a blob file.
  std::string tmp = (dir == "/" ? "" : dir) + "/." + name + ".XXXXXX.tmp";
  FD fd(::mkostemps(tmp.data(), 4, O_CLOEXEC));
  if (fd.get() < 0) return Fail(fs::PathError("create", tmp, errno));
  bool keep = false;
  struct Cleanup {
    const std::string& p;
    bool& keep;
    ~Cleanup() {
      if (!keep) ::unlink(p.c_str());
    }
  } cleanup{tmp, keep};

  // mkostemps creates 0600 already; the explicit chmod keeps the promise
  // should that ever differ.
  if (::fchmod(fd.get(), kBlobFileMode) != 0) return Fail(fs::PathError("chmod", tmp, errno));
  if (auto w = writeAll(fd.get(), body, tmp); !w) return Fail(w.error());
  if (::fsync(fd.get()) != 0) return Fail(fs::PathError("sync", tmp, errno));
  if (int err = fd.close(); err != 0) return Fail(fs::PathError("close", tmp, err));

  auto moved = renameNoReplace(tmp, path);
  if (!moved) return Fail(moved.error());
  if (*moved) {
    keep = true;  // tmp is now path
    if (sync == FolderSync::Now) syncFolder(dir);
  }
  return *moved;
}

Status BlobReadable(const std::string& path) {
  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(fs::PathError("open", path, errno));
  return Ok();
}

Result<int64_t> PGRepo::CopyBlob(const ChunkWriter& write, const Message& m) const {
  std::string path = BlobPath(m);
  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(fs::PathError("open", path, errno));
  static constexpr size_t kChunk = 32 * 1024;
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::PathError("read", path, errno));
    }
    if (n == 0) return total;
    if (auto st = write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) return Fail(st.error());
    total += n;
  }
}

Status PGRepo::RemoveBlob(const Message& m) const {
  std::string path = BlobPath(m);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(fs::PathError("remove", path, errno));
  return Ok();
}

}  // namespace orvane::quarantine
