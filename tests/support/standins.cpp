/*
 * Implements the recording scripts that StandIns puts first on PATH, and the readers for what they
 * record. Add writes a program's canned output to hidden files, plus a /bin/sh script that claims
 * a numbered folder under calls/, stores the call's program, arguments, environment, directory and
 * input there, marks it done, then prints the output and exits. Calls, CallsTo and WaitForCalls
 * read those folders back in numeric order through readCall, so they also see calls made by other
 * processes. The constructor changes PATH and the destructor restores or unsets it, so the
 * object's lifetime bounds the substitution.
 */
#include "tests/support/standins.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/platform/errors.hpp"

namespace orvane::testing {

namespace {

namespace stdfs = std::filesystem;

// A word in single quotes for sh.
std::string shQuote(std::string_view s) {
  // Each embedded quote becomes '\'' (close, escaped quote, reopen), e.g. it's gives 'it'\''s';
  // every other byte stays literal inside the single quotes.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  // Written and closed with O_CLOEXEC so that no child started meanwhile by
  // another thread holds the script open for writing (exec would fail).
  std::string tmp = path + ".new";
  // Writes to path.new first. The mode passed to open is reduced by the umask, so the later fchmod
  // sets it exactly; otherwise a 0755 script could lose its execute bits.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("stand-ins: open " + tmp + ": " + std::strerror(errno));
  // Loops over partial writes and retries after EINTR; any other error closes the descriptor and
  // throws.
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      throw std::runtime_error("stand-ins: write " + tmp + ": " + std::strerror(errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::fchmod(fd, mode);
  ::close(fd);
  // Renamed into place: replacing a stand-in never changes a script that a
  // running call is reading.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("stand-ins: rename " + tmp + ": " + std::strerror(errno));
}

// A missing file gives an empty string, which readCall relies on for calls that are still being
// recorded.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder caught while it is being recorded yields partial data, and Finished stays false until
// "done" exists. Arguments are stored one per file with no trailing newline, so values containing
// newlines survive; an absent argc reads as 0 and no arguments are loaded.
Call readCall(const stdfs::path& dir) {
  Call c;
  c.Program = slurp(dir / "program");
  c.Stdin = slurp(dir / "stdin");
  c.Dir = slurp(dir / "dir");
  if (!c.Dir.empty() && c.Dir.back() == '\n') c.Dir.pop_back();
  c.Finished = stdfs::exists(dir / "done");
  int argc = std::atoi(slurp(dir / "argc").c_str());
  for (int i = 1; i <= argc; ++i) c.Args.push_back(slurp(dir / ("arg" + std::to_string(i))));
  std::istringstream env(slurp(dir / "env"));
  // The environment is split into lines, and lines without '=', such as the rest of a multi-line
  // value, are dropped.
  for (std::string line; std::getline(env, line);)
    if (line.find('=') != std::string::npos) c.Env.push_back(line);
  return c;
}

}  // namespace

std::vector<std::string> Call::Argv() const {
  std::vector<std::string> v{Program};
  v.insert(v.end(), Args.begin(), Args.end());
  return v;
}

// The first match wins; the "=" in the prefix keeps key PATH from matching PATHX=... .
std::string Call::Getenv(std::string_view key) const {
  std::string prefix = std::string(key) + "=";
  for (const auto& e : Env)
    if (e.starts_with(prefix)) return e.substr(prefix.size());
  return "";
}

std::string Call::Line() const {
  std::string out;
  for (const auto& w : Argv()) {
    if (!out.empty()) out += " ";
    out += Quote(w);
  }
  return out;
}

StandIns::StandIns() {
  // TMPDIR is used when it is set and non-empty, otherwise /tmp.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                     "/orvane-standins-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("stand-ins: mkdtemp: " + std::string(std::strerror(errno)));
  root_ = tmpl;
  bin_ = root_ + "/bin";
  log_ = root_ + "/calls";
  stdfs::create_directory(bin_);
  stdfs::create_directory(log_);
  // Reachable by children that run under another user.
  stdfs::permissions(root_, stdfs::perms::owner_all | stdfs::perms::group_read |
                                stdfs::perms::group_exec | stdfs::perms::others_read |
                                stdfs::perms::others_exec);
  // calls/ is writable by everyone, so scripts running under other users can create their folders.
  stdfs::permissions(log_, stdfs::perms::all);

  const char* path = std::getenv("PATH");
  hadPath_ = path != nullptr;
  if (hadPath_) oldPath_ = path;
  // bin_ goes first. An unset or empty PATH becomes just bin_, with no trailing colon, which sh
  // would read as the current folder.
  std::string newPath = bin_ + (hadPath_ && *path != '\0' ? ":" + oldPath_ : std::string());
  ::setenv("PATH", newPath.c_str(), 1);
}

StandIns::~StandIns() {
  // Restores PATH exactly, including the unset case, then removes everything, recorded calls
  // included.
  if (hadPath_) ::setenv("PATH", oldPath_.c_str(), 1);
  else ::unsetenv("PATH");
  std::error_code ec;
  stdfs::remove_all(root_, ec);
}

void StandIns::Add(const std::string& name, const Behavior& b) {
  // A '/' would escape bin_, and a leading dot could collide with the hidden output files.
  if (name.empty() || name.find('/') != std::string::npos || name.front() == '.')
    throw std::invalid_argument("stand-ins: bad program name " + name);
  // The output is kept in files that the script prints with cat, so arbitrary bytes need no shell
  // quoting.
  const std::string outFile = bin_ + "/." + name + ".stdout";
  const std::string errFile = bin_ + "/." + name + ".stderr";
  writeFile(outFile, b.Stdout, 0644);
  writeFile(errFile, b.Stderr, 0644);

  // Only absolute paths and shell built-ins inside, so that stand-ins named
  // like ordinary tools cannot call themselves.
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Recording stand-in for " + name + ".\n";
  s += "log=" + shQuote(log_) + "\n";
  s += "[ -d \"$log\" ] || exit 127\n";
  s += "n=0\n";
  // mkdir is atomic, so concurrent calls each claim a distinct number, trying 0, 1, 2 ... until
  // one succeeds; numbers freed by Clear are used again.
  s += "while ! /bin/mkdir \"$log/$n\" 2>/dev/null; do n=$((n+1)); done\n";
  s += "rec=\"$log/$n\"\n";
  s += "printf '%s' " + shQuote(name) + " > \"$rec/program\"\n";
  s += "pwd > \"$rec/dir\"\n";
  s += "/usr/bin/env > \"$rec/env\"\n";
  s += "i=0\n";
  s += "for a in \"$@\"; do i=$((i+1)); printf '%s' \"$a\" > \"$rec/arg$i\"; done\n";
  s += "echo \"$i\" > \"$rec/argc\"\n";
  // A terminal on stdin is not read, so interactive runs do not block; otherwise all input is
  // consumed before any output is printed.
  s += "if [ -t 0 ]; then : > \"$rec/stdin\"; else /bin/cat > \"$rec/stdin\"; fi\n";
  // done is written before the output and Script, so Finished and WaitForCalls can report a call
  // as finished while its Script is still running.
  s += ": > \"$rec/done\"\n";
  s += "/bin/cat " + shQuote(outFile) + "\n";
  s += "/bin/cat " + shQuote(errFile) + " >&2\n";
  // Script runs just before the final exit, so an exit inside it replaces ExitCode.
  if (!b.Script.empty()) s += b.Script + "\n";
  s += "exit " + std::to_string(b.ExitCode) + "\n";
  writeFile(PathOf(name), s, 0755);
}

// Only all-digit folder names count, and they are sorted by number, so 10 follows 9 rather than 1;
// a missing calls folder gives an empty list.
std::vector<Call> StandIns::Calls() const {
  std::vector<std::pair<long, stdfs::path>> dirs;
  std::error_code ec;
  for (auto& e : stdfs::directory_iterator(log_, ec)) {
    const std::string n = e.path().filename();
    if (!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit))
      dirs.emplace_back(std::stol(n), e.path());
  }
  std::sort(dirs.begin(), dirs.end());
  std::vector<Call> out;
  for (auto& [_, d] : dirs) out.push_back(readCall(d));
  return out;
}

std::vector<Call> StandIns::CallsTo(const std::string& name) const {
  std::vector<Call> out;
  for (auto& c : Calls())
    if (c.Program == name) out.push_back(std::move(c));
  return out;
}

void StandIns::Clear() {
  std::error_code ec;
  // Removes every entry in calls/, so numbering starts again at 0.
  for (auto& e : stdfs::directory_iterator(log_, ec)) stdfs::remove_all(e.path(), ec);
}

bool StandIns::WaitForCalls(const std::string& name, size_t count,
                            std::chrono::milliseconds limit) const {
  // The count is checked before the deadline, so a zero limit still checks once; only finished
  // calls count, polled every 10 ms.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto calls = CallsTo(name);
    size_t done = std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.Finished; });
    if (done >= count) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvane::testing
