// orvane-ctl restore DIR [--force]: checks a backup against its manifest,
// puts the database back with pg_restore and the files of /etc/orvane and
// /var/lib/orvane with their owners and modes.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/orvane-ctl/backup.hpp"
#include "cmd/orvane-ctl/commands.hpp"
#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/exec/exec.hpp"
#include "internal/platform/fs/fs.hpp"

namespace orvane::ctl {
namespace {

namespace fs = platform::fs;
namespace exec = platform::exec;
namespace json = platform::json;
using backup::Entry;

constexpr std::string_view kRestoreUsage = "Usage: orvane-ctl restore DIR [--force]\n";
constexpr auto kCheckTimeLimit = std::chrono::seconds(30);
constexpr std::string_view kSetupFile = "/var/lib/orvane/setup.json";

// Rows in Orvane's tables beyond what the migrations put there themselves
// (their bookkeeping and the one mail_config row). Counted on the server,
// table by table, from the catalogue.
constexpr std::string_view kCountRowsSQL =
    "SELECT coalesce(sum((xpath('/row/n/text()', query_to_xml(format('SELECT count(*) AS n FROM %I.%I', "
    "schemaname, tablename), false, true, '')))[1]::text::bigint), 0) "
    "FROM pg_tables WHERE schemaname = 'public' "
    "AND tablename NOT IN ('orvane_schema_migrations', 'mail_config')";

// A path the manifest names: one of the roots or below one, in plain form.
bool plainPathUnderRoot(std::string_view p) {
  bool under = false;
  for (auto root : backup::kRoots) {
    if (p == root || (p.starts_with(root) && p.size() > root.size() && p[root.size()] == '/')) under = true;
  }
  if (!under) return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

Result<mode_t> parseMode(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v > 07777) {
    return Failf("mode {} is not an octal mode", Quote(s));
  }
  return static_cast<mode_t>(v);
}

std::string parentOf(const std::string& p) { return p.substr(0, p.rfind('/')); }

bool isRoot(std::string_view p) {
  for (auto root : backup::kRoots) {
    if (p == root) return true;
  }
  return false;
}

// Reads the manifest and checks every entry and every copy against it;
// nothing is changed before this has passed.
Result<backup::Manifest> verify(const std::string& dir) {
  const std::string path = dir + "/" + std::string(backup::kManifestName);
  auto text = fs::ReadFile(path);
  if (!text) {
    if (text.error().Is(fs::kNotExist)) {
      return Failf("{} is missing: {} holds no complete backup", path, dir);
    }
    return Fail(text.error());
  }
  auto m = json::Decode<backup::Manifest>(*text);
  if (!m) return Fail(m.error().Wrapf("read {}", path));
  if (m->Format != backup::kFormat || m->FormatVersion != backup::kFormatVersion) {
    return Failf("{} is not a manifest this orvane-ctl reads (format {} version {})", path, Quote(m->Format),
                 m->FormatVersion);
  }
  if (m->Database.File != backup::kDumpName) {
    return Failf("manifest: database file {} is not {}", Quote(m->Database.File), backup::kDumpName);
  }
  auto dump = backup::SumFile(dir + "/" + std::string(backup::kDumpName));
  if (!dump) return Fail(dump.error());
  if (dump->Size != m->Database.Size || dump->SHA256 != m->Database.SHA256) {
    return Failf("{}/{} does not match the manifest (size or SHA-256 differs)", dir, backup::kDumpName);
  }

  std::set<std::string> dirs;
  std::set<std::string> seen;
  for (const auto& e : m->Files) {
    if (!plainPathUnderRoot(e.Path)) {
      return Failf("manifest: {} is not a path below {} or {}", Quote(e.Path), backup::kRoots[0], backup::kRoots[1]);
    }
    if (!seen.insert(e.Path).second) return Failf("manifest: {} is listed twice", e.Path);
    // Each entry's folder comes before it, so nothing is written through a
    // link the backup itself puts back.
    if (!isRoot(e.Path) && !dirs.contains(parentOf(e.Path))) {
      return Failf("manifest: the folder of {} is not listed before it", e.Path);
    }
    if (auto mode = parseMode(e.Mode); !mode) return Fail(mode.error().Wrapf("manifest: {}", e.Path));
    if (e.Type == backup::kTypeDir) {
      dirs.insert(e.Path);
    } else if (e.Type == backup::kTypeFile) {
      if (isRoot(e.Path)) return Failf("manifest: {} must be a folder", e.Path);
      auto sum = backup::SumFile(backup::CopyPath(dir, e.Path));
      if (!sum) return Fail(sum.error());
      if (sum->Size != e.Size || sum->SHA256 != e.SHA256) {
        return Failf("the copy of {} does not match the manifest (size or SHA-256 differs)", e.Path);
      }
    } else if (e.Type == backup::kTypeSymlink) {
      if (isRoot(e.Path)) return Failf("manifest: {} must be a folder", e.Path);
      if (e.Target.empty()) return Failf("manifest: link {} has no target", e.Path);
    } else {
      return Failf("manifest: {} has the unknown type {}", e.Path, Quote(e.Type));
    }
  }
  return m;
}

// Rows of Orvane data in the target database; 0 for a fresh or empty one.
Result<int64_t> rowsInDatabase() {
  auto ctx = Context::WithTimeout(Context::Background(), kCheckTimeLimit);
  CancelGuard done(ctx);
  auto pool = database::Open(ctx, database::ConnStringFromEnv());
  if (!pool) return Fail(pool.error());
  auto row = (*pool)->QueryRow(ctx, kCountRowsSQL);
  (*pool)->Close();
  if (!row) return Fail(row.error().Wrap("count rows"));
  return row->Int64(0);
}

Status restoreDatabase(const std::string& dump) {
  auto tool = exec::LookPath("pg_restore");
  if (!tool) return Failf("pg_restore not found on PATH (it comes with postgresql-client)");
  auto conn = database::ToolConnectionFor(database::ConnStringFromEnv());
  if (!conn) return Fail(conn.error().Wrap("connection string"));
  // One transaction: a failure leaves the database as it was. Objects go to
  // the user restoring, whoever owned them on the node of the backup.
  exec::Command c{.Path = *tool,
                  .Args = {"--clean", "--if-exists", "--no-owner", "--no-privileges", "--single-transaction",
                           "--exit-on-error", "--no-password", "--dbname=" + conn->Conninfo, dump}};
  for (const auto& [k, v] : conn->Env) c.Env.push_back(k + "=" + v);
  if (auto r = exec::Run(Context::Background(), c); !r) {
    return Fail(r.error().WithStderr().Wrap("pg_restore"));
  }
  return Ok();
}

uid_t uidFor(const Entry& e) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::string buf(16384, '\0');
  if (::getpwnam_r(e.Owner.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) return pw.pw_uid;
  return static_cast<uid_t>(e.UID);
}

gid_t gidFor(const Entry& e) {
  struct group gr {};
  struct group* res = nullptr;
  std::string buf(16384, '\0');
  if (::getgrnam_r(e.Group.c_str(), &gr, buf.data(), buf.size(), &res) == 0 && res != nullptr) return gr.gr_gid;
  return static_cast<gid_t>(e.GID);
}

// Removes whatever is at path unless it is a real folder (a link is removed,
// never followed).
Status makeDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    if (::unlink(path.c_str()) != 0) return Fail(fs::PathError("remove", path, errno));
  } else if (errno != ENOENT) {
    return Fail(fs::PathError("lstat", path, errno));
  }
  if (::mkdir(path.c_str(), 0700) != 0) return Fail(fs::PathError("mkdir", path, errno));
  return Ok();
}

Status setOwnerAndMode(const std::string& path, const Entry& e) {
  auto mode = parseMode(e.Mode);
  if (::lchown(path.c_str(), uidFor(e), gidFor(e)) != 0) return Fail(fs::PathError("chown", path, errno));
  // chown clears the set-ID bits; the mode goes on after it.
  if (::chmod(path.c_str(), *mode) != 0) return Fail(fs::PathError("chmod", path, errno));
  return Ok();
}

// The copy goes to a new sibling that gets owner and mode before it
// replaces the path, so the file is never seen with the wrong ones.
Status putFile(const std::string& dir, const Entry& e) {
  const std::string src = backup::CopyPath(dir, e.Path);
  const std::string tmp = e.Path + ".orvane-restore";
  auto content = fs::ReadFile(src);
  if (!content) return Fail(content.error());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fs::PathError("create", tmp, errno));
  std::string_view rest = *content;
  int err = 0;
  while (!rest.empty() && err == 0) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (err == 0 && ::fchown(fd, uidFor(e), gidFor(e)) != 0) err = errno;
  if (err == 0 && ::fchmod(fd, *parseMode(e.Mode)) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), e.Path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Fail(fs::PathError("write", e.Path, err));
  }
  return Ok();
}

Status putLink(const Entry& e) {
  struct stat st {};
  if (::lstat(e.Path.c_str(), &st) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(e.Path, ec);
    if (ec) return Fail(fs::PathError("remove", e.Path, ec.value()));
  }
  if (::symlink(e.Target.c_str(), e.Path.c_str()) != 0) return Fail(fs::PathError("symlink", e.Path, errno));
  if (::lchown(e.Path.c_str(), uidFor(e), gidFor(e)) != 0) return Fail(fs::PathError("chown", e.Path, errno));
  return Ok();
}

// Folders first (owner-only until the end), then files, then links; the
// folders' own owners and modes last, deepest first.
Status restoreFiles(const std::string& dir, const backup::Manifest& m) {
  for (const auto& e : m.Files) {
    if (e.Type == backup::kTypeDir) {
      if (auto s = makeDir(e.Path); !s) return s;
    }
  }
  for (const auto& e : m.Files) {
    if (e.Type == backup::kTypeFile) {
      if (auto s = putFile(dir, e); !s) return s;
    }
  }
  for (const auto& e : m.Files) {
    if (e.Type == backup::kTypeSymlink) {
      if (auto s = putLink(e); !s) return s;
    }
  }
  for (auto it = m.Files.rbegin(); it != m.Files.rend(); ++it) {
    if (it->Type == backup::kTypeDir) {
      if (auto s = setOwnerAndMode(it->Path, *it); !s) return s;
    }
  }
  return Ok();
}

int fail(Io io, const Error& e) {
  io.err << "restore: " << backup::OneLine(e.Text()) << '\n';
  return kExitFailed;
}

}  // namespace

// orvane-ctl restore DIR [--force]
int RunRestore(Args args, Io io) {
  std::string dir;
  bool force = false;
  for (const auto& a : args) {
    if (a == "--force") {
      force = true;
    } else if (dir.empty() && !a.empty() && !a.starts_with("-")) {
      dir = a;
    } else {
      io.err << kRestoreUsage;
      return kExitUsage;
    }
  }
  if (dir.empty()) {
    io.err << kRestoreUsage;
    return kExitUsage;
  }

  auto m = verify(dir);
  if (!m) return fail(io, m.error());
  if (auto tool = exec::LookPath("pg_restore"); !tool) {
    return fail(io, Error("pg_restore not found on PATH (it comes with postgresql-client)"));
  }
  if (!force) {
    auto rows = rowsInDatabase();
    if (!rows) return fail(io, rows.error().Wrap("check the database"));
    if (*rows > 0) {
      return fail(io, Error(fmt::format("the database already holds Orvane data ({} rows); --force replaces it",
                                        *rows)));
    }
    struct stat st {};
    if (::stat(std::string(kSetupFile).c_str(), &st) == 0) {
      return fail(io, Error(fmt::format("{} exists: this node is already set up; --force replaces it", kSetupFile)));
    }
  }

  // On a systemd host root stops the services while their database and
  // files are replaced, and starts them afterwards, also after a failure.
  const bool systemd = backup::UnderSystemd();
  if (systemd) {
    if (auto s = backup::Systemctl("stop"); !s) return fail(io, s.error());
    io.out << "stopped orvane-api and orvane-scheduler\n";
  }
  int code = kExitOK;
  if (auto s = restoreDatabase(dir + "/" + std::string(backup::kDumpName)); !s) {
    code = fail(io, s.error());
    io.err << "restore: failed; the database and the files are unchanged\n";
  } else if (auto f = restoreFiles(dir, *m); !f) {
    code = fail(io, f.error());
    io.err << "restore: failed after the database was restored; the files may be partly restored "
              "(run it again with --force once the cause is fixed)\n";
  } else {
    size_t files = 0;
    for (const auto& e : m->Files) files += e.Type == backup::kTypeFile ? 1 : 0;
    io.out << fmt::format("restored the database and {} files from {} (backup of {} taken {})\n", files, dir,
                          m->Host.empty() ? "an unnamed host" : m->Host, platform::FormatRFC3339(m->CreatedAt));
  }
  if (systemd) {
    if (auto s = backup::Systemctl("start"); !s) return fail(io, s.error());
    io.out << "started orvane-api and orvane-scheduler\n";
  } else {
    io.out << "restart the services to use what was restored: systemctl restart orvane-api orvane-scheduler\n";
  }
  return code;
}

}  // namespace orvane::ctl
