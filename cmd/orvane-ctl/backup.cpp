// orvane-ctl backup DIR: the database (pg_dump, custom format), then
// /etc/orvane and /var/lib/orvane with owners and modes, then the manifest.
// Message files are immutable and written before their row, so copying them
// after the dump gives every dumped row its file.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/orvane-ctl/backup.hpp"
#include "cmd/orvane-ctl/commands.hpp"
#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/exec/exec.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json/writer.hpp"

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION must be defined by the build"
#endif

namespace orvane::ctl {
namespace backup {

namespace fs = platform::fs;
namespace crypto = platform::crypto;

// Folds each run of CR and LF characters into one space and drops trailing spaces, so a multi-line
// error prints as one line; for example "a\r\nb\n" becomes "a b". A line break at the very start
// adds nothing, because out is still empty.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

// Read size used by SumFile: 64 KiB per read call.
constexpr size_t kChunk = 1 << 16;

// Owns one file descriptor and closes it on destruction unless Close already ran. Copying is
// deleted, so exactly one owner closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close is reported.
  Status Close(const std::string& path) {
    // fd_ is cleared before calling close, so the destructor never closes the same number a second
    // time, even when close fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(fs::PathError("close", path, errno));
    return Ok();
  }

 private:
  int fd_;
};

// Retries reads interrupted by a signal. A result of 0 means end of file, and callers use it to
// stop their loop.
Result<ssize_t> readSome(int fd, char* buf, size_t n, const std::string& path) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return got;
    if (errno != EINTR) return Fail(fs::PathError("read", path, errno));
  }
}

// A write may accept only part of the buffer, so the loop advances past what was written and tries
// again until nothing is left, retrying on EINTR.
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

}  // namespace

// Streams the file through SHA-256 in kChunk pieces, counting bytes as they are read. O_NOFOLLOW
// makes the open fail if the last path component is a symlink.
Result<FileSum> SumFile(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return Fail(fs::PathError("open", path, errno));
  crypto::Sha256Hasher h;
  FileSum sum;
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = readSome(in.get(), buf.data(), buf.size(), path);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(*n)));
    sum.Size += *n;
  }
  sum.SHA256 = crypto::HexEncode(crypto::Bytes(h.Final()));
  return sum;
}

bool UnderSystemd() {
  struct stat st {};
  // True only for an effective uid of 0 and when kSystemdDir exists as a folder; stat follows
  // links, so a link to a folder also counts.
  return ::geteuid() == 0 && ::stat(std::string(kSystemdDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status Systemctl(std::string_view verb) {
  platform::exec::Command c{.Path = "systemctl", .Args = {std::string(verb)}};
  // Every unit in kUnits goes into one systemctl call after the verb. A failure carries the tool's
  // stderr.
  for (auto u : kUnits) c.Args.emplace_back(u);
  if (auto r = platform::exec::Run(Context::Background(), c); !r) {
    return Fail(r.error().WithStderr().Wrapf("systemctl {}", verb));
  }
  return Ok();
}

}  // namespace backup

namespace {

namespace fs = platform::fs;
namespace crypto = platform::crypto;
namespace exec = platform::exec;
namespace json = platform::json;
using backup::Entry;
using backup::Fd;

constexpr std::string_view kBackupUsage = "Usage: orvane-ctl backup DIR\n";

std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::string buf(16384, '\0');
  // A missing entry or a failed lookup falls back to the numeric id as text, so the manifest
  // always has some owner string.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  struct group gr {};
  struct group* res = nullptr;
  std::string buf(16384, '\0');
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res != nullptr) return gr.gr_name;
  return std::to_string(gid);
}

std::string hostName() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer leaves a final NUL even if the name is truncated.
  // A failure yields an empty host.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Entry entryFor(const std::string& path, const struct stat& st, std::string_view type) {
  Entry e;
  e.Path = path;
  e.Type = std::string(type);
  // Keeps permission, setuid, setgid and sticky bits and drops the file type; for example st_mode
  // 0100644 gives "0644". Names and numeric ids are both recorded.
  e.Mode = fmt::format("{:04o}", st.st_mode & 07777);
  e.Owner = userName(st.st_uid);
  e.Group = groupName(st.st_gid);
  e.UID = st.st_uid;
  e.GID = st.st_gid;
  return e;
}

struct Totals {
  // vanished counts paths that disappeared between being listed and being read.
  int64_t files = 0, bytes = 0, vanished = 0;
};

class Writer {
 public:
  explicit Writer(std::string dir) : dir_(std::move(dir)) {}

  // Copies src to its place in the backup and fills in size and digest.
  // A file removed since its folder was listed is left out (false).
  Result<bool> CopyFile(const std::string& src, Entry& e) {
    Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
      if (errno == ENOENT) return false;
      return Fail(fs::PathError("open", src, errno));
    }
    const std::string dst = backup::CopyPath(dir_, src);
    // O_EXCL makes an existing destination an error instead of overwriting it. Copies are always
    // created 0600; the source mode lives only in the Entry.
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return Fail(fs::PathError("create", dst, errno));
    crypto::Sha256Hasher h;
    std::string buf(1 << 16, '\0');
    int64_t size = 0;
    for (;;) {
      auto n = backup::readSome(in.get(), buf.data(), buf.size(), src);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(*n));
      h.Update(chunk);
      if (auto st = backup::writeAll(out.get(), chunk, dst); !st) return Fail(st.error());
      size += *n;
    }
    // The copy is flushed to disk before close so that it is durable before the manifest that
    // lists it is written.
    if (::fsync(out.get()) != 0) return Fail(fs::PathError("sync", dst, errno));
    if (auto st = out.Close(dst); !st) return Fail(st.error());
    e.Size = size;
    e.SHA256 = crypto::HexEncode(crypto::Bytes(h.Final()));
    return true;
  }

  // Walks one folder tree, depth first in name order, parents before
  // their contents.
  Status Walk(const std::string& path, std::vector<Entry>& entries, Totals& t, bool root = false) {
    struct stat st {};
    // A root is read with stat so a symlinked root is followed; below it lstat is used, so links
    // are recorded as links and never followed.
    if ((root ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
      // Only a root must exist; anything below may go while we walk.
      if (errno == ENOENT && !root) {
        ++t.vanished;
        return Ok();
      }
      return Fail(fs::PathError("lstat", path, errno));
    }
    if (S_ISREG(st.st_mode)) {
      Entry e = entryFor(path, st, backup::kTypeFile);
      auto copied = CopyFile(path, e);
      if (!copied) return Fail(copied.error());
      if (!*copied) {
        ++t.vanished;
        return Ok();
      }
      ++t.files;
      t.bytes += e.Size;
      entries.push_back(std::move(e));
      return Ok();
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(path, ec);
      if (ec) return Fail(fs::PathError("readlink", path, ec.value()));
      Entry e = entryFor(path, st, backup::kTypeSymlink);
      e.Target = target.string();
      entries.push_back(std::move(e));
      return Ok();
    }
    if (!S_ISDIR(st.st_mode)) return Ok();  // sockets and pipes hold nothing to keep

    // The directory's entry is pushed before its children's, which gives the parents-first order.
    entries.push_back(entryFor(path, st, backup::kTypeDir));
    const std::string copy = backup::CopyPath(dir_, path);
    if (auto s = fs::MkdirAll(copy, 0700); !s) return s;
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return Fail(fs::PathError("open", path, errno));
    // readdir returns null both at the end and on error, so errno is cleared first and checked
    // afterwards to tell the two apart.
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(fs::PathError("read", path, err));
    // Byte-wise sorting makes the entry order repeatable from run to run, whatever order readdir
    // returns.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto s = Walk(path + "/" + n, entries, t); !s) return s;
    }
    return Ok();
  }

 private:
  std::string dir_;
};

// DIR must not exist (it is made, with missing parents) or be an empty
// folder. Either way it ends up 0700: it will hold secrets. Returns whether
// the folder was made here.
Result<bool> prepareDir(const std::string& dir) {
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists, so a DIR that reaches a root through
  // a link is caught too. If resolution fails, ec is set and the check below is skipped.
  const auto where = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
  for (auto root : backup::kRoots) {
    const std::string r(root);
    // Matching r + "/" keeps a sibling such as r followed by other letters from counting as inside
    // r.
    if (!ec && (where.string() == r || where.string().starts_with(r + "/"))) {
      return Failf("{} lies inside {}, which the backup copies; give a folder elsewhere", dir, r);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(fs::PathError("stat", dir, errno));
    if (auto s = fs::MkdirAll(dir, 0700); !s) return Fail(s.error());
    // chmod sets exactly 0700, whatever mode MkdirAll and the umask left.
    if (::chmod(dir.c_str(), 0700) != 0) return Fail(fs::PathError("chmod", dir, errno));
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return Failf("{} exists and is not a folder", dir);
  if (!std::filesystem::is_empty(dir, ec)) {
    if (ec) return Fail(fs::PathError("read", dir, ec.value()));
    return Failf("{} exists and is not empty; give a new or empty folder", dir);
  }
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(fs::PathError("chmod", dir, errno));
  return false;
}

// Removes what a failed run wrote, so that DIR is as it was.
void discard(const std::string& dir, bool made) {
  std::error_code ec;
  // A folder made by this run is removed whole; a folder that was already there and empty is only
  // emptied, and errors are ignored either way.
  if (made) {
    std::filesystem::remove_all(dir, ec);
    return;
  }
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(e.path(), ignored);
  }
}

Status dumpDatabase(const std::string& file) {
  auto tool = exec::LookPath("pg_dump");
  if (!tool) return Failf("pg_dump not found on PATH (it comes with postgresql-client)");
  auto conn = database::ToolConnectionFor(database::ConnStringFromEnv());
  if (!conn) return Fail(conn.error().Wrap("connection string"));
  // --no-password makes pg_dump fail instead of prompting. The connection's extra environment
  // entries are passed as KEY=VALUE.
  exec::Command c{.Path = *tool,
                  .Args = {"--format=custom", "--no-password", "--file=" + file, "--dbname=" + conn->Conninfo}};
  for (const auto& [k, v] : conn->Env) c.Env.push_back(k + "=" + v);
  if (auto r = exec::Run(Context::Background(), c); !r) {
    return Fail(r.error().WithStderr().Wrap("pg_dump"));
  }
  return Ok();
}

// Syncing the folder itself makes the names of newly created files durable, not just their
// contents.
Status syncDir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return Fail(fs::PathError("open", dir, errno));
  if (::fsync(d.get()) != 0) return Fail(fs::PathError("sync", dir, errno));
  return Ok();
}

struct Done {
  backup::Manifest manifest;
  Totals totals;
};

Result<Done> run(const std::string& dir) {
  Done done;
  auto& m = done.manifest;
  m.Format = std::string(backup::kFormat);
  m.FormatVersion = backup::kFormatVersion;
  m.Version = ORVANE_VERSION;
  m.Host = hostName();
  m.CreatedAt = platform::Time::Now();

  // The database first: every row it holds has its message file by then.
  const std::string dump = dir + "/" + std::string(backup::kDumpName);
  // The dump must come before the walk: copying message files afterwards gives every dumped row
  // its file.
  if (auto s = dumpDatabase(dump); !s) return Fail(s.error());
  auto sum = backup::SumFile(dump);
  if (!sum) return Fail(sum.error());
  m.Database = {.File = std::string(backup::kDumpName), .Size = sum->Size, .SHA256 = sum->SHA256};

  Writer w(dir);
  for (auto root : backup::kRoots) {
    if (auto s = w.Walk(std::string(root), m.Files, done.totals, true); !s) return Fail(s.error());
  }
  // All copies' directory entries are durable before the manifest appears.
  if (auto s = syncDir(dir); !s) return Fail(s.error());
  // Last: its presence marks the backup as complete.
  const std::string manifest = dir + "/" + std::string(backup::kManifestName);
  if (auto s = fs::AtomicWrite(manifest, json::Indent(json::Encode(m)) + "\n", 0600); !s) return Fail(s.error());
  // A second sync makes the manifest's own entry durable.
  if (auto s = syncDir(dir); !s) return Fail(s.error());
  return done;
}

}  // namespace

// orvane-ctl backup DIR
int RunBackup(Args args, Io io) {
  // DIR must be a single non-empty argument; anything starting with "-" is refused so an option is
  // never taken for a folder.
  if (args.size() != 1 || args[0].empty() || args[0].starts_with("-")) {
    io.err << kBackupUsage;
    return kExitUsage;
  }
  const std::string dir = args[0];
  // Whatever is made here is the invoking user's alone.
  ::umask(077);
  auto made = prepareDir(dir);
  if (!made) {
    io.err << "backup: " << backup::OneLine(made.error().Text()) << '\n';
    return kExitFailed;
  }
  auto done = run(dir);
  if (!done) {
    // On any failure after preparation, what this run wrote is removed, so no partial backup is
    // left that could be mistaken for a whole one.
    discard(dir, *made);
    io.err << "backup: " << backup::OneLine(done.error().Text()) << '\n'
           << "backup: failed; nothing was kept in " << dir << '\n';
    return kExitFailed;
  }
  const auto& t = done->totals;
  io.out << fmt::format("backup written to {}: database dump ({} bytes), {} files ({} bytes) from {} and {}\n", dir,
                        done->manifest.Database.Size, t.files, t.bytes, backup::kRoots[0], backup::kRoots[1]);
  // Files that vanished during the walk are reported but do not make the run fail.
  if (t.vanished > 0) {
    io.out << fmt::format("{} files were removed while the backup ran and are not in it\n", t.vanished);
  }
  return kExitOK;
}

}  // namespace orvane::ctl
