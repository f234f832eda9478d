#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fiber/fiber.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane::platform::fs {

namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Closes a descriptor once, on every path out of a function.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (close can report a failed write).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

void syncDir(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // durability only; the rename already happened
  ::close(fd);
}

// "rename <from> <to>: <cause>", as the OS tools word it.
Error renameError(const std::string& from, const std::string& to, int errnum) {
  return PathError("rename", from + " " + to, errnum);
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int errnum) {
  Error e(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
  switch (errnum) {
    case ENOENT: return e.Also(kNotExist);
    case EEXIST:
    case ENOTEMPTY: return e.Also(kExist);
    case EACCES:
    case EPERM: return e.Also(kPermission);
    default: return e;
  }
}

Result<std::string> ReadFile(const std::string& path) {
  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  int raw = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool created = false;
  if (raw < 0 && errno == ENOENT) {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw >= 0) {
      created = true;
    } else if (errno == EEXIST) {  // someone else created it meanwhile
      raw = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
  }
  FD fd(raw);
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  // The umask must not narrow the mode the caller asked for.
  if (created && ::fchmod(fd.get(), mode) != 0) return Fail(PathError("chmod", path, errno));
  if (auto st = writeAll(fd.get(), content, path); !st) return st;
  if (fd.close() != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

namespace {

Status atomicWrite(const std::string& path, std::string_view content, mode_t mode, const Owner* owner) {
  const std::string tmp = path + ".tmp";
  FD fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(PathError("open", tmp, errno));
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (owner != nullptr && ::fchown(fd.get(), owner->UID, owner->GID) != 0) {
    return fail(PathError("chown", tmp, errno));
  }
  // After the chown, which may clear set-ID bits.
  if (::fchmod(fd.get(), mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (auto st = writeAll(fd.get(), content, tmp); !st) return fail(st.error());
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", tmp, errno));
  if (fd.close() != 0) return fail(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(renameError(tmp, path, errno));
  syncDir(path);
  return Ok();
}

}  // namespace

// The writes that sync take the blocking pool when called on a fiber.
Status AtomicWrite(const std::string& path, std::string_view content, mode_t mode) {
  return fiber::Blocking([&] { return atomicWrite(path, content, mode, nullptr); });
}

Status AtomicWrite(const std::string& path, std::string_view content, mode_t mode, Owner owner) {
  return fiber::Blocking([&] { return atomicWrite(path, content, mode, &owner); });
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Parent first: strip trailing slashes, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto st2 = MkdirAll(path.substr(0, j - 1), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator, or the path ends in "/.": fine if it
    // is a directory now.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return Ok();
  // rmdir on a file says ENOTDIR; otherwise its error is the telling one
  // (e.g. a directory that is not empty).
  if (errno != ENOTDIR) e = errno;
  return Fail(PathError("remove", path, e));
}

std::string StripTimestampedHeader(std::string_view content) {
  static constexpr std::string_view kMark = "# Generated by";
  std::string out;
  out.reserve(content.size() + 1);
  for (;;) {
    auto nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (!line.starts_with(kMark)) {
      out.append(line);
      out.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return out;
}

namespace {

Result<bool> writeIfChanged(const std::string& path, std::string_view content, mode_t mode, Compare compare) {
  auto key = [compare](std::string_view s) {
    return compare == Compare::Exact ? std::string(s) : StripTimestampedHeader(s);
  };
  if (auto cur = ReadFile(path); cur && key(*cur) == key(content)) return false;

  struct stat st{};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  // A link is written through, like any ordinary write to its path would.
  if (exists && S_ISLNK(st.st_mode)) {
    if (auto w = WriteFile(path, content, mode); !w) return Fail(w.error());
    return true;
  }

  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash == std::string::npos) dir += "/";
  std::string tmp = dir + "." + base + ".tmp-XXXXXX";
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) {
    // No sibling possible (e.g. a directory we may not write to): in place,
    // which also gives the error text of an ordinary write to the path.
    if (auto w = WriteFile(path, content, mode); !w) return Fail(w.error());
    return true;
  }
  FD fd(raw);
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  mode_t m = mode;
  if (exists && S_ISREG(st.st_mode)) {
    m = st.st_mode & 07777;
    // Keep the owner too where we may (root); elsewhere this fails and the
    // file stays ours, which is all an unprivileged writer can do.
    [[maybe_unused]] int owned = ::fchown(fd.get(), st.st_uid, st.st_gid);
  }
  if (::fchmod(fd.get(), m) != 0) return fail(PathError("chmod", path, errno));
  if (auto w = writeAll(fd.get(), content, path); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", path, errno));
  if (fd.close() != 0) return fail(PathError("close", path, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(renameError(tmp, path, errno));
  return true;
}

}  // namespace

Result<bool> WriteIfChanged(const std::string& path, std::string_view content, mode_t mode,
                            Compare compare) {
  return fiber::Blocking([&] { return writeIfChanged(path, content, mode, compare); });
}

}  // namespace orvane::platform::fs
