// orvane-ctl nuke [--yes]: removes Orvane's state on this node after a typed
// confirmation — the files below /etc/orvane and /var/lib/orvane, the files
// Orvane generated for Rspamd, the unattended-upgrade switch, and every
// table of the database that the migrations made (each migration rolled
// back, so other objects in a shared database stay). Postfix's and Rspamd's
// own files are never touched; the folders the package made and
// /etc/orvane/db.conf stay, so a restarted orvane-api starts as a fresh
// installation.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/orvane-ctl/backup.hpp"
#include "cmd/orvane-ctl/commands.hpp"
#include "cmd/orvane-ctl/terminal.hpp"
#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/apt/apt.hpp"
#include "internal/services/quarantine/repo.hpp"
#include "internal/services/rspamd/generator.hpp"
#include "internal/services/setup/store.hpp"

namespace orvane::ctl {
namespace {

namespace sfs = std::filesystem;

constexpr std::string_view kNukeUsage = "Usage: orvane-ctl nuke [--yes]\n";
constexpr auto kDatabaseTimeLimit = std::chrono::minutes(5);
// The word to type when the node has no host name yet.
constexpr std::string_view kConfirmWord = "nuke";

// Folders the package creates with their own owners and modes: emptied,
// not removed.
constexpr auto kKeptFolders = std::to_array<std::string_view>({
    "/etc/orvane", "/etc/orvane/secret", "/etc/orvane/dkim", "/etc/orvane/postfix.d", "/etc/orvane/rspamd-maps",
    "/var/lib/orvane", quarantine::kDefaultBlobDir,
});
// Where the database is: the administrator's setting, not Orvane's state.
constexpr std::string_view kKeptFile = database::kConfFile;

struct Plan {
  std::vector<std::string> Remove;  // files, links, folders with their content
  size_t QuarantineFiles = 0;       // of Remove, those in the quarantine folder
  std::vector<std::string> Kept;    // files at Orvane's names that are not Orvane's
};

bool inQuarantine(const std::string& p) {
  return sfs::path(p).parent_path() == sfs::path(quarantine::kDefaultBlobDir);
}

bool isKeptFolder(const std::string& p) {
  return std::find(kKeptFolders.begin(), kKeptFolders.end(), p) != kKeptFolders.end();
}

// Everything below dir except the kept folders (whose content is collected
// in turn) and the kept file. Links are entries of their own, never followed.
Status collect(const std::string& dir, Plan& plan) {
  std::error_code ec;
  std::vector<std::string> names;
  for (sfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().string());
  }
  if (ec) return Fail(platform::fs::PathError("read folder", dir, ec.value()));
  std::sort(names.begin(), names.end());
  for (const auto& p : names) {
    if (p == kKeptFile) continue;
    const auto st = sfs::symlink_status(p, ec);
    if (!ec && sfs::is_directory(st) && isKeptFolder(p)) {
      if (auto s = collect(p, plan); !s) return s;
      continue;
    }
    plan.Remove.push_back(p);
    if (inQuarantine(p)) ++plan.QuarantineFiles;
  }
  return Ok();
}

// A generated file at one of the generator's names: removed when its first
// line is our time-stamp line, else left and named.
void collectGenerated(std::string_view dir, std::string_view name, std::string_view prefix, Plan& plan) {
  const std::string p = std::string(dir) + "/" + std::string(name);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto text = platform::fs::ReadFile(p);
  if (text && std::string_view(*text).starts_with(prefix)) {
    plan.Remove.push_back(p);
  } else {
    plan.Kept.push_back(p);
  }
}

Result<Plan> makePlan() {
  Plan plan;
  for (auto root : backup::kRoots) {
    std::error_code ec;
    if (sfs::is_directory(sfs::symlink_status(root, ec))) {
      if (auto s = collect(std::string(root), plan); !s) return Fail(s.error());
    }
  }
  for (auto name : rspamd::kOwnedFiles) collectGenerated(rspamd::kDefaultDir, name, rspamd::kGeneratedPrefix, plan);
  for (auto name : rspamd::kOwnedLuaFiles) {
    collectGenerated(rspamd::kDefaultLuaDir, name, rspamd::kGeneratedLuaPrefix, plan);
  }
  struct stat st {};
  if (::lstat(std::string(apt::kAutoUpdatePath).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    plan.Remove.emplace_back(apt::kAutoUpdatePath);
  }
  return plan;
}

// The plan's lines, one per entry, the quarantine's message files as one.
std::vector<std::string> describe(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& p : plan.Remove) {
    if (!inQuarantine(p)) out.push_back(p);
  }
  if (plan.QuarantineFiles > 0) {
    out.push_back(fmt::format("{} quarantined message files in {}", plan.QuarantineFiles,
                              quarantine::kDefaultBlobDir));
  }
  return out;
}

// The host name the administrator types to confirm; kConfirmWord before setup.
std::string confirmWord() {
  auto st = setup::Store{std::string(setup::kDefaultDir)}.Load();
  if (st && !TrimSpace(st->FQDN).empty()) return std::string(TrimSpace(st->FQDN));
  return std::string(kConfirmWord);
}

int refuse(Io io, std::string_view why) {
  io.err << "nuke: " << why << "; nothing was changed\n";
  return kExitFailed;
}

}  // namespace

// orvane-ctl nuke [--yes]
int RunNuke(Args args, Io io) {
  bool yes = false;
  for (const auto& a : args) {
    if (a == "--yes" || a == "-y") {
      yes = true;
    } else {
      io.err << kNukeUsage;
      return kExitUsage;
    }
  }

  auto plan = makePlan();
  if (!plan) return refuse(io, backup::OneLine(plan.error().Text()));

  if (!yes) {
    if (!StdinIsTerminal()) return refuse(io, "no confirmation: run it on a terminal, or add --yes");
    io.out << "This removes Orvane's state on this node:\n";
    for (const auto& line : describe(*plan)) io.out << "  " << line << '\n';
    io.out << "  every table of the database that Orvane's migrations made (its data included)\n"
           << "It keeps " << kKeptFile << ", the folders the package made, and Postfix's and Rspamd's own files.\n";
    const std::string word = confirmWord();
    io.err << "Type " << Quote(word) << " to remove all of it: " << std::flush;
    auto answer = ReadLine();
    if (!answer) return refuse(io, "no confirmation");
    if (TrimSpace(*answer) != word) return refuse(io, "the confirmation did not match");
  }

  // The services would write the files and tables again.
  if (backup::UnderSystemd()) {
    if (auto s = backup::Systemctl("stop"); !s) return refuse(io, backup::OneLine(s.error().Text()));
    io.out << "stopped orvane-api and orvane-scheduler (start them again for a fresh node)\n";
  }

  // The database first: when it cannot be reached nothing else goes either,
  // and the command can simply be run again.
  auto ctx = Context::WithTimeout(Context::Background(), kDatabaseTimeLimit);
  CancelGuard done(ctx);
  auto rolledBack = database::MigrateDownAll(ctx, database::ConnStringFromEnv());
  if (!rolledBack) {
    io.err << "nuke: database: " << backup::OneLine(rolledBack.error().Text())
           << "\nnuke: stopped before removing any file; run it again once the database is reachable\n";
    return kExitFailed;
  }
  if (rolledBack->empty()) {
    io.out << "database: no Orvane tables\n";
  } else {
    io.out << fmt::format("database: rolled back {} migrations ({} … {}), dropped the migration table\n",
                          rolledBack->size(), rolledBack->front(), rolledBack->back());
  }

  int code = kExitOK;
  for (const auto& p : plan->Remove) {
    std::error_code ec;
    sfs::remove_all(p, ec);
    if (ec) {
      io.err << "nuke: " << platform::fs::PathError("remove", p, ec.value()).Text() << '\n';
      code = kExitFailed;
    } else if (!inQuarantine(p)) {
      io.out << "removed " << p << '\n';
    }
  }
  if (plan->QuarantineFiles > 0) {
    io.out << fmt::format("removed {} quarantined message files from {}\n", plan->QuarantineFiles,
                          quarantine::kDefaultBlobDir);
  }
  if (plan->Remove.empty()) io.out << "no Orvane files left to remove\n";
  for (const auto& p : plan->Kept) io.out << "kept " << p << " (not written by Orvane)\n";
  io.out << "Postfix's main.cf is unchanged: remove its lines naming /etc/orvane/postfix.d "
            "(see orvane-ctl postfix snippet) and reload Postfix; reload Rspamd for the removed files.\n";
  return code;
}

}  // namespace orvane::ctl
