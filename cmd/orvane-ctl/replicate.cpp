/*
 * Turns the local PostgreSQL into a streaming replica from a primary's grant, and puts the former
 * state back when any step fails. MakeReplica writes the grant's password to a passfile beside the
 * data folder, stops the server, renames the folder aside, runs pg_basebackup as the folder's
 * owner into the original path, starts the server and polls psql until it reports recovery and
 * streaming. The failed lambda undoes these steps in reverse: stop the new server, remove the new
 * folder, rename the old one back, restore the passfile, start again. Check runs before anything
 * changes, and Words builds the argument vectors Options holds.
 */
#include "cmd/orvane-ctl/replicate.hpp"

#include "cmd/orvane-ctl/pgnode.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/context.hpp"
#include "internal/platform/exec/exec.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/progargs.hpp"
#include "internal/platform/text.hpp"

namespace orvane::ctl::replicate {

namespace {

using namespace std::chrono_literals;
namespace exec = platform::exec;
namespace fs = platform::fs;
namespace stdfs = std::filesystem;

// Each stop or start command gets this limit through runLimited; pg_basebackup has none.
constexpr auto kCommandLimit = 120s;
// How long the started replica gets to reach the streaming state.
constexpr auto kStreamWait = 60s;
// With psql -A -t the row prints as "t|streaming" when in recovery and streaming; with no receiver
// row it prints "t|".
constexpr std::string_view kStreamingSQL =
    "SELECT pg_is_in_recovery(), (SELECT status FROM pg_stat_wal_receiver)";

std::string pgTool(std::string_view name) {
  // For example, "psql" becomes "/usr/lib/postgresql/15/bin/psql" unless ORVANE_PG_BIN names
  // another folder.
  return fmt::format("{}/{}", EnvOr("ORVANE_PG_BIN", "/usr/lib/postgresql/15/bin"), name);
}

struct DataOwner {
  uid_t UID = 0;
  gid_t GID = 0;
  std::string Name;
};

Result<DataOwner> ownerOf(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Fail(fs::PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", dir);
  DataOwner o{st.st_uid, st.st_gid, ""};
  // Name stays empty when the uid has no passwd entry; MakeReplica refuses that case when running
  // as root.
  if (passwd* pw = ::getpwuid(st.st_uid); pw != nullptr) o.Name = pw->pw_name;
  return o;
}

// PostgreSQL refuses files it does not own, so its tools run as the data
// folder's owner.
std::vector<std::string> asOwner(const DataOwner& owner, std::vector<std::string> argv) {
  // When not root or when the owner is root, the command runs as is; as root with an owner named
  // postgres it becomes "runuser -u postgres -- <argv>".
  if (::geteuid() != 0 || owner.UID == 0) return argv;
  std::vector<std::string> out = {"runuser", "-u", owner.Name, "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Status run(const Context& ctx, const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
  // argv must not be empty: its first word is the program. A failure's error carries the command's
  // stderr.
  exec::Command c{.Path = argv.front(), .Args = {argv.begin() + 1, argv.end()}, .Env = std::move(env)};
  auto r = exec::Run(ctx, c);
  if (!r) return Fail(r.error().WithStderr());
  return Ok();
}

Status runLimited(const std::vector<std::string>& argv) {
  // Each call gets a fresh context, so every command has its own full limit.
  auto ctx = Context::WithTimeout(Context::Background(), kCommandLimit);
  CancelGuard done(ctx);
  return run(ctx, argv);
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

bool exists(const std::string& path) {
  std::error_code ec;
  // Any error while checking counts as absent rather than throwing.
  return stdfs::exists(path, ec);
}

// The passfile as it was before, to be put back when the join fails.
struct PassfileBefore {
  std::string Path;
  std::optional<std::string> Content;  // nullopt: there was none

  Status Restore(const DataOwner& owner) const {
    // nullopt means the join created the file, so it is removed; otherwise the old content is
    // written back with mode 0600 and the data folder's owner.
    if (!Content) {
      if (!exists(Path)) return Ok();
      return fs::Remove(Path);
    }
    return fs::AtomicWrite(Path, *Content, 0600, {owner.UID, owner.GID});
  }
};

// Until psql answers "in recovery" and "streaming", or kStreamWait passed.
Status waitStreaming(const Options& o, const DataOwner& owner) {
  const auto deadline = std::chrono::steady_clock::now() + kStreamWait;
  std::string last;
  for (;;) {
    auto ctx = Context::WithTimeout(Context::Background(), 10s);
    CancelGuard done(ctx);
    exec::Command c;
    auto argv = asOwner(owner, {pgTool("psql"), "-X", "-A", "-t", "-q", "-d", o.Local, "-c", std::string(kStreamingSQL)});
    c.Path = argv.front();
    c.Args.assign(argv.begin() + 1, argv.end());
    auto r = exec::Run(ctx, c);
    if (r) {
      last = std::string(TrimSpace(r->Stdout));
      if (last == "t|streaming") return Ok();
    } else {
      last = r.error().WithStderr().Text();
    }
    // The deadline is checked only after a try, so the last try may end up to its 10 s limit past
    // kStreamWait.
    if (std::chrono::steady_clock::now() > deadline) {
      return Failf("the new replica did not stream within {} s (pg_is_in_recovery, wal receiver: {})",
                   kStreamWait.count(), last.empty() ? "no answer" : last);
    }
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

Status Check(const Options& o) {
  if (o.Stop.empty() || o.Start.empty()) return Failf("the stop and start commands must not be empty");
  if (auto owner = ownerOf(o.DataDir); !owner) return Fail(owner.error().Wrap("data folder"));
  return Ok();
}

Result<Done> MakeReplica(const Options& o, const replication::Grant& g) {
  auto owner = ownerOf(o.DataDir);
  if (!owner) return Fail(owner.error().Wrap("data folder"));
  // runuser needs a user name, so root cannot switch to an owner that has none.
  if (::geteuid() == 0 && owner->UID != 0 && owner->Name.empty()) {
    return Failf("the owner (uid {}) of {} has no user name", owner->UID, o.DataDir);
  }
  Done done{o.DataDir + ".pgpass", o.DataDir + ".before-join-" + pgnode::FolderStamp()};
  // A leftover folder with the same stamped name stops the join before anything is written.
  if (exists(done.Previous)) return Failf("{} already exists", done.Previous);

  // The replica keeps reading the password from this file: pg_basebackup -R
  // names it in primary_conninfo. It never goes on a command line.
  PassfileBefore before{done.Passfile, std::nullopt};
  // The old passfile is read first so that Restore can put it back; any read error other than
  // not-exists stops the join before writing.
  if (auto old = fs::ReadFile(done.Passfile); old) {
    before.Content = std::move(*old);
  } else if (!old.error().Is(fs::kNotExist)) {
    return Fail(old.error());
  }
  if (auto st = fs::AtomicWrite(done.Passfile, replication::PassfileLine(g.User, g.Password), 0600,
                                {owner->UID, owner->GID});
      !st) {
    return Fail(st.error().Wrap("passfile"));
  }

  // Every failure from here on: say what failed, then what putting things
  // back did.
  auto failed = [&](std::string what, bool moved, bool stopFirst) -> Result<Done> {
    std::vector<std::string> problems;
    if (stopFirst) {
      if (auto st = runLimited(o.Stop); !st) problems.push_back("stop: " + st.error().Text());
    }
    if (moved) {
      // If the new server still runs, nothing is removed, and the former folder stays aside with
      // no passfile restore and no start.
      if (exists(o.DataDir + "/postmaster.pid")) {
        problems.push_back("the new server still runs (" + o.DataDir + "/postmaster.pid exists)");
        return Failf("{}; the former data folder is kept at {}: {}", what, done.Previous, problems.back());
      }
      std::error_code ec;
      // A removal error is recorded but the rename back is still tried.
      stdfs::remove_all(o.DataDir, ec);
      if (ec) problems.push_back(fmt::format("remove {}: {}", o.DataDir, ec.message()));
      stdfs::rename(done.Previous, o.DataDir, ec);
      // When the former folder cannot go back, this returns at once, without restoring the
      // passfile or starting the server.
      if (ec) {
        return Failf("{}; putting the former data folder back failed: rename {}: {}", what, done.Previous,
                     ec.message());
      }
    }
    if (auto st = before.Restore(*owner); !st) problems.push_back("passfile: " + st.error().Text());
    // Start is tried even when the folder was never moved, since the server was already stopped.
    if (auto st = runLimited(o.Start); !st) problems.push_back("start: " + st.error().Text());
    if (problems.empty()) return Failf("{}; the former data folder is back in place and started", what);
    std::string text = fmt::format("{}; the former data folder is back in place, but", what);
    for (size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : " ") + problems[i];
    return Fail(Error(text));
  };

  if (auto st = runLimited(o.Stop); !st) {
    // Whatever the command did, the folder was not touched.
    (void)before.Restore(*owner);
    return Fail(st.error().Wrapf("stop PostgreSQL ({})", joined(o.Stop)));
  }
  // postmaster.pid still in the data folder means the server did not stop, so the folder must not
  // move.
  if (exists(o.DataDir + "/postmaster.pid")) {
    (void)before.Restore(*owner);
    return Failf("PostgreSQL still runs after {} ({}/postmaster.pid exists); nothing changed", joined(o.Stop),
                 o.DataDir);
  }
  std::error_code ec;
  stdfs::rename(o.DataDir, done.Previous, ec);
  // moved is false because the rename failed and the former folder is still in place.
  if (ec) return failed(fmt::format("rename {}: {}", o.DataDir, ec.message()), false, false);

  // A base backup as large as the database: no time limit.
  auto copied = run(Context::Background(),
                    asOwner(*owner, {pgTool("pg_basebackup"), "-h", g.Host, "-p", std::to_string(g.Port), "-U",
                                     g.User, "-D", o.DataDir, "-R", "-S", g.Slot, "-X", "stream",
                                     "--checkpoint=fast", "--no-password"}),
                    {"PGPASSFILE=" + done.Passfile});
  // The new server was never started, so there is nothing to stop; the partial copy is removed
  // before the former folder goes back.
  if (!copied) return failed("pg_basebackup: " + copied.error().Text(), true, false);
  if (auto st = runLimited(o.Start); !st) {
    // stopFirst is true because the start command may have left a server running.
    return failed(fmt::format("start PostgreSQL ({}): {}", joined(o.Start), st.error().Text()), true, true);
  }
  if (auto st = waitStreaming(o, *owner); !st) return failed(st.error().Text(), true, true);
  // On success the passfile stays, since the replica's primary_conninfo names it.
  return done;
}

}  // namespace orvane::ctl::replicate
