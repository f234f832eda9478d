/*
 * Starts PostgreSQL's programs for the test servers: pgBin resolves a tool's path, asServerUser
 * prefixes runuser when the effective user is root, and run forks and execs the result with stdin
 * from /dev/null and output appended to a log that readLog returns. startWatchdog forks a detached
 * shell that blocks reading a pipe and runs its script once the write end is closed.
 * Watchdog::Finish closes that end and reaps the shell.
 */
#include "tests/support/pgtools.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace orvane::testing::pg {

std::string pgBin(std::string_view tool) {
  const char* dir = std::getenv("ORVANE_PG_BIN");
  // An unset or empty ORVANE_PG_BIN falls back to the default folder, so "initdb" becomes that
  // folder plus "/initdb".
  return fmt::format("{}/{}", dir && *dir ? dir : "/usr/lib/postgresql/15/bin", tool);
}

bool runningAsRoot() { return ::geteuid() == 0; }

std::vector<std::string> asServerUser(std::vector<std::string> argv) {
  if (!runningAsRoot()) return argv;
  std::vector<std::string> out = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int run(const std::vector<std::string>& argv, const std::string& logFile) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // If the log cannot be opened, log stays -1 and the child keeps the test's own stdout and
  // stderr.
  int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (log >= 0) ::close(log);
  int status = 0;
  // Retries only when interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports 128, and a failed exec reports 127 from the child.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string readLog(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

void giveToServerUser(const std::string& dir) {
  if (!runningAsRoot()) return;
  passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr || ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    throw std::runtime_error("cannot hand " + dir + " to user postgres");
  }
}

Watchdog startWatchdog(const std::string& script) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();  // outlives a kill of the test's process group
    ::dup2(fds[0], 0);
    // Descriptors opened without O_CLOEXEC are closed too, so the shell holds no other pipe or
    // socket open.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // cat returns at end of file, which comes when Finish closes the write end or the test process
    // exits.
    const std::string waitThenRun = "cat >/dev/null; " + script;
    ::execl("/bin/sh", "sh", "-c", waitThenRun.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  return Watchdog{fds[1], pid};
}

void Watchdog::Finish() {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
  if (Pid > 0) {
    int status;
    while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Pid = -1;
}

}  // namespace orvane::testing::pg
