#include "internal/services/apt/apt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <re2/re2.h>

#include "internal/platform/exec/exec.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text.hpp"

namespace orvane::apt {

namespace {

namespace exec = platform::exec;
namespace fs = platform::fs;

// Longest line the lister's output is read in; a longer one ends the reading.
constexpr size_t kMaxLine = 64 * 1024 - 1;

// The helper programs started by an upgrade return quickly (systemd-run
// only hands the job to the service manager); this bounds a hung one
// without tying it to the request that asked for the upgrade.
constexpr auto kHelperLimit = std::chrono::minutes(2);

// Writes the script so that nobody else can change it before it runs: the
// path lies in a world-writable folder and the script runs with our rights.
// Our own file (regular, one link, writable by us alone) is rewritten in
// place; anything else there (another user's file, a link) is removed and
// the file created afresh with O_EXCL.
Status writeScript(const std::string& path) {
  auto ours = [](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd >= 0) {
      ::fchmod(fd, 0755);  // whatever the umask
      break;
    }
    if (errno != EEXIST) return Fail(fs::PathError("open", path, errno));
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(fs::PathError("lstat", path, errno));
    }
    if (ours(st)) {
      fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Fail(fs::PathError("open", path, errno));
      struct stat again{};
      if (::fstat(fd, &again) != 0 || !ours(again) || again.st_ino != st.st_ino) {
        ::close(fd);
        fd = -1;
        return Fail(Error("open " + path + ": file replaced while opening"));
      }
      break;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(fs::PathError("remove", path, errno));
  }
  if (fd < 0) return Fail(Error("open " + path + ": file keeps reappearing"));

  std::string_view rest = kUpgradeScript;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(fs::PathError("write", path, e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(fs::PathError("close", path, errno));
  return Ok();
}

}  // namespace

bool rebootRequired(std::string_view name) {
  for (std::string_view p : {"linux-image", "linux-headers", "libc6", "systemd"})
    if (name.starts_with(p)) return true;
  return false;
}

std::vector<OsPackage> ParseListUpgradable(std::string_view text) {
  static const RE2 kLine(R"(^(\S+?)/\S+\s+(\S+)\s+\S+\s+\[upgradable from:\s*([^\]]+)\]$)");
  std::vector<OsPackage> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > kMaxLine) break;
    line = TrimSpace(line);
    if (line.empty() || line.starts_with("Listing")) continue;
    std::string name, available, installed;
    if (!RE2::FullMatch(line, kLine, &name, &available, &installed)) continue;
    OsPackage p;
    p.Name = std::move(name);
    p.Available = std::move(available);
    p.Installed = std::string(TrimSpace(installed));
    p.RebootRequired = rebootRequired(p.Name);
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<OsPackage>> ListUpgradable(const Context& ctx) {
  // A stale index only makes the list older; its failure is not reported.
  (void)exec::Run(ctx, {.Path = "apt-get", .Args = {"update", "-qq"}});
  auto r = exec::Run(ctx, {.Path = "apt", .Args = {"list", "--upgradable"}, .Env = {"LANG=C", "LC_ALL=C"}});
  if (!r) return Fail(r.error().Wrap("apt list --upgradable"));
  return ParseListUpgradable(r->Stdout);
}

Status TriggerUpgrade(const Context&, const Files& files) {
  if (auto st = writeScript(files.Script); !st) return Fail(st.error().Wrap("write upgrade script"));

  auto helperCtx = Context::WithTimeout(Context::Background(), kHelperLimit);
  CancelGuard release(helperCtx);
  // Clears a failed unit left by an earlier run so that the name is free.
  (void)exec::Run(helperCtx, {.Path = "systemctl", .Args = {"reset-failed", std::string(kUpgradeUnit)}});
  auto started = exec::Run(helperCtx, {.Path = "systemd-run",
                                       .Args = {"--unit=" + std::string(kUpgradeUnit), "--collect",
                                                "--description=Orvane Upgrade", "bash", files.Script}});
  if (started) return Ok();
  // No service manager, or the unit name still taken: run it on our own,
  // detached from this process.
  if (auto st = exec::Start({.Path = "setsid", .Args = {"bash", files.Script}}); !st)
    return Fail(st.error().Wrap("setsid fallback failed"));
  return Ok();
}

Status SetAutoUpdate(bool on, const Files& files) {
  if (on) return fs::WriteFile(files.AutoUpdate, kAutoUpdateSetting, 0644);
  if (auto st = fs::Remove(files.AutoUpdate); !st && !st.error().Is(fs::kNotExist)) return st;
  return Ok();
}

bool AutoUpdateEnabled(const Files& files) {
  struct stat st{};
  return ::stat(files.AutoUpdate.c_str(), &st) == 0;
}

}  // namespace orvane::apt
