/*
 * These rejoin helpers read files in the data folder directly and start programs through
 * exec::Run. The text helpers (SplitCommand, ParseControlData, StandbyAutoConf) hold no state and
 * work line by line on string_views. WriteStandbySettings passes the folder's current
 * postgresql.auto.conf through StandbyAutoConf before writing it back atomically. A DataDir should
 * come from OpenDataDir, which fills in the owner's ids and user name that RunTool and
 * WriteStandbySettings use.
 */
#include "cmd/orvane-ctl/pgnode.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "internal/platform/exec/exec.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/progargs.hpp"
#include "internal/platform/text.hpp"

namespace orvane::ctl::pgnode {

namespace {

namespace fs = platform::fs;
namespace exec = platform::exec;

constexpr std::string_view kDefaultPGBin = "/usr/lib/postgresql/15/bin";

// The setting a postgresql.conf line assigns, lower-cased; "" for comments
// and blank lines.
std::string settingName(std::string_view line) {
  // Leading blanks are trimmed, so an indented setting still counts. The name ends at '=', a blank
  // or a tab, and is then lower-cased, so "Primary_Conninfo='x'" gives "primary_conninfo".
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return "";
  size_t end = 0;
  while (end < line.size() && line[end] != '=' && line[end] != ' ' && line[end] != '\t') ++end;
  std::string name(line.substr(0, end));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Wraps v in single quotes and doubles each quote inside it, so a'b becomes 'a''b'.
std::string sqlQuoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

}  // namespace

std::vector<std::string> SplitCommand(std::string_view command) {
  std::vector<std::string> words;
  size_t i = 0;
  // Runs of blanks between words and at either end yield no empty words, so " a  b " gives {"a",
  // "b"}.
  while (i < command.size()) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    size_t j = i;
    while (j < command.size() && command[j] != ' ' && command[j] != '\t') ++j;
    if (j > i) words.emplace_back(command.substr(i, j - i));
    i = j;
  }
  return words;
}

Status RunCommand(const Context& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return Failf("empty command");
  exec::Command c{.Path = argv.front(), .Args = {argv.begin() + 1, argv.end()}, .Dir = "/"};
  auto r = exec::Run(ctx, c);
  if (!r) return Fail(r.error().WithStderr().Wrapf("{}", argv.front()));
  return Ok();
}

Result<ControlData> ParseControlData(std::string_view text) {
  ControlData c;
  bool haveTimeline = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still read: with npos the text becomes empty after it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    // The key is what comes before the first colon, so a value may itself contain colons; lines
    // with no colon are skipped.
    if (colon == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "Database system identifier") {
      c.SystemID = std::string(value);
    } else if (key == "Database cluster state") {
      c.State = std::string(value);
    } else if (key == "Latest checkpoint's TimeLineID") {
      // The timeline counts only when the whole value is digits; "1x" leaves haveTimeline false,
      // and the whole parse then fails.
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), c.Timeline);
      haveTimeline = ec == std::errc() && p == value.data() + value.size();
    }
  }
  if (c.SystemID.empty() || c.State.empty() || !haveTimeline) {
    return Failf("no system identifier, cluster state or timeline in its output");
  }
  c.WasStandby = c.State == "shut down in recovery" || c.State == "in archive recovery";
  return c;
}

std::string StandbyAutoConf(std::string_view content, std::string_view slot) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    lines.push_back(content.substr(0, nl));
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
  }
  // lines.size() stands for "none found"; each later match moves it forward, so it ends on the
  // last primary_conninfo line.
  size_t lastConninfo = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (settingName(lines[i]) == "primary_conninfo") lastConninfo = i;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string name = settingName(lines[i]);
    if (name == "primary_slot_name" || (name == "primary_conninfo" && i != lastConninfo)) continue;
    out.append(lines[i]);
    out.push_back('\n');
  }
  // Every earlier primary_slot_name line was skipped, so this appended line is the only one left
  // in the file.
  out += "primary_slot_name = " + sqlQuoted(slot) + "\n";
  return out;
}

Result<std::string> DataDir::RunTool(const Context& ctx, std::string_view tool, std::vector<std::string> args) const {
  const std::string bin = fmt::format("{}/{}", EnvOr("ORVANE_PG_BIN", kDefaultPGBin), tool);
  exec::Command c{.Env = {"LC_ALL=C"}, .Dir = "/"};
  // PostgreSQL's tools refuse to run as root, and what they write must
  // belong to the server's user.
  if (::geteuid() == 0 && UID != 0) {
    c.Path = "runuser";
    c.Args = {"-u", Owner, "--", bin};
  } else {
    c.Path = bin;
  }
  // The caller's arguments follow bin, which under runuser comes after "--".
  c.Args.insert(c.Args.end(), args.begin(), args.end());
  auto r = exec::Run(ctx, c);
  if (!r) return Fail(r.error().WithStderr().Wrapf("{}", tool));
  return r->Stdout;
}

Result<bool> DataDir::ServerRunning() const {
  const std::string pidFile = Path + "/postmaster.pid";
  auto raw = fs::ReadFile(pidFile);
  if (!raw) {
    if (raw.error().Is(fs::kNotExist)) return false;
    return Fail(raw.error());
  }
  // Only the first line holds the process id; a file with no newline is read whole.
  std::string_view first = TrimSpace(std::string_view(*raw).substr(0, raw->find('\n')));
  long pid = 0;
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), pid);
  // A missing or non-numeric id, or one of zero or below, is an error rather than "not running".
  // Otherwise kill with signal 0 only probes the process, and EPERM counts as alive because that
  // process exists under another user.
  if (ec != std::errc() || pid <= 0) return Failf("{}: no process id on its first line", pidFile);
  // A file left by a crash names a process that is gone.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Status DataDir::WriteStandbySettings(std::string_view slot) const {
  const fs::Owner owner{UID, GID};
  const std::string autoConf = Path + "/postgresql.auto.conf";
  std::string content;
  // A missing postgresql.auto.conf counts as empty, so the result holds only the slot line; any
  // other read error stops before anything is written.
  if (auto raw = fs::ReadFile(autoConf); raw) {
    content = std::move(*raw);
  } else if (!raw.error().Is(fs::kNotExist)) {
    return Fail(raw.error());
  }
  if (auto st = fs::AtomicWrite(autoConf, StandbyAutoConf(content, slot), 0600, owner); !st) return st;
  const std::string signal = Path + "/standby.signal";
  // An existing standby.signal is left as it is; any read failure leads to writing an empty one.
  if (auto raw = fs::ReadFile(signal); raw) return Ok();
  return fs::AtomicWrite(signal, "", 0600, owner);
}

Result<DataDir> OpenDataDir(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  struct stat st{};
  // stat follows links, so a link to a folder is accepted and its target's owner and group are
  // used.
  if (::stat(path.c_str(), &st) != 0) return Fail(fs::PathError("data folder", path, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("data folder {}: not a directory", path);
  // The owner's user name is what RunTool passes to runuser -u.
  passwd* pw = ::getpwuid(st.st_uid);
  if (pw == nullptr) return Failf("data folder {}: its owner {} has no user name", path, st.st_uid);
  return DataDir{.Path = std::move(path), .UID = st.st_uid, .GID = st.st_gid, .Owner = pw->pw_name};
}

Result<std::shared_ptr<database::Pool>> OpenPool(const Context& ctx, const std::string& conninfo) {
  auto pool = database::Open(ctx, conninfo);
  if (!pool) return Fail(pool.error());
  std::shared_ptr<database::Pool> owner = *pool;
  // The deleter's captured copy keeps the pool alive. When the last returned copy goes, the
  // deleter calls Close first, and its captured owner is released afterwards.
  return std::shared_ptr<database::Pool>(owner.get(), [owner](database::Pool* p) { p->Close(); });
}

std::string FolderStamp() {
  // gmtime_r gives UTC. The stamp is 16 characters, so it fits in buf with room to spare.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace orvane::ctl::pgnode
