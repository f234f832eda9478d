#include "internal/platform/exec/exec.hpp"
#include "internal/platform/fiber/fiber.hpp"

#include "internal/platform/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace orvane::platform::exec {

namespace {

// How often a running child's context is looked at while nothing else
// happens; deadlines themselves are met exactly.
constexpr int kTickMs = 50;
constexpr size_t kChunk = 65536;


class FD {
 public:
  FD() = default;
  explicit FD(int fd) : fd_(fd) {}
  ~FD() { reset(); }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Keeps descriptors meant for the child off 0-2, so that the dup2 steps in
// the child cannot overwrite one another when our own stdio is closed.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Status makePipe(FD& readEnd, FD& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Failf("pipe: {}", ErrnoText(errno));
  readEnd.reset(aboveStdio(p[0]));
  writeEnd.reset(aboveStdio(p[1]));
  if (!readEnd.open() || !writeEnd.open()) return Failf("pipe: {}", ErrnoText(errno));
  return Ok();
}

Status openDevNull(FD& fd, int flags) {
  fd.reset(aboveStdio(::open("/dev/null", flags | O_CLOEXEC)));
  if (!fd.open()) return Failf("open /dev/null: {}", ErrnoText(errno));
  return Ok();
}

// Empty when path is an executable file, else why not ("stat <path>: ..."
// when it cannot be looked at, "permission denied" when it may not be run).
std::string checkExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("stat {}: {}", path, ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return ErrnoText(errno);
  return {};
}

// The inherited environment with the extra entries; a later entry replaces
// an earlier one of the same name.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& kv : extra) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) {
      std::string_view key(kv.data(), eq + 1);  // "NAME="
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
    }
    env.push_back(kv);
  }
  return env;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Resolves the program the way Run and Start do.
Result<std::string> resolve(const std::string& path) {
  if (path.find('/') != std::string::npos) return path;  // run as given
  return LookPath(path);
}

// Spawns exe with the given descriptors as its stdin/stdout/stderr, in a new
// process group, with default signal handling and an empty signal mask, and
// with every other descriptor closed.
Result<pid_t> spawn(const std::string& exe, const Command& c, int in, int out, int err) {
  if (!c.Dir.empty()) {
    struct stat st{};
    // Checked here so that a bad directory is named as such.
    if (::stat(c.Dir.c_str(), &st) != 0)
      return Failf("chdir {}: {}", c.Dir, ErrnoText(errno));
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  if (!c.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, c.Dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argvStore;
  argvStore.reserve(c.Args.size() + 1);
  argvStore.push_back(c.Path);
  argvStore.insert(argvStore.end(), c.Args.begin(), c.Args.end());
  auto argv = cstrings(argvStore);
  auto envStore = buildEnv(c.Env);
  auto envp = cstrings(envStore);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return Failf("fork/exec {}: {}", exe, ErrnoText(rc));
  return pid;
}

pid_t waitBlocking(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the
// whole service. While stdin is fed, SIGPIPE stays blocked in this thread and
// one that we caused is taken off the pending set before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
};

// Reads what is available; closes the descriptor at end of file or on error.
void drain(FD& fd, std::string& into) {
  char buf[kChunk];
  while (fd.open()) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();  // EOF or a read error: nothing more will come
  }
}

void setNonBlocking(const FD& fd) {
  if (!fd.open()) return;
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
}

int pollTimeout(const Context& ctx) {
  int ms = kTickMs;
  if (auto left = ctx.Remaining()) {
    // Round up so that the deadline has passed when poll returns.
    auto l = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    ms = static_cast<int>(std::min<long long>(ms, l));
  }
  return ms;
}

std::string signalName(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s = d;
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The error for a wait status, or an empty Error for exit status 0.
Error statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error(kExitError, fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(kExitError, std::move(text));
  }
  return Error(kExitError, fmt::format("exit status {}", status));
}

}  // namespace

std::string RunError::TrimmedStderr() const { return std::string(TrimSpace(out_.Stderr)); }

Error RunError::WithStderr() const {
  return WithText(fmt::format("{} ({})", Text(), TrimmedStderr()));
}

Result<std::string> LookPath(std::string_view file) {
  std::string f(file);
  if (f.find('/') != std::string::npos) {
    if (auto why = checkExecutable(f); !why.empty())
      return Failf("exec: {}: {}", Quote(f), why);
    return f;
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv != nullptr ? pathEnv : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + f;
    if (!checkExecutable(candidate).empty()) continue;
    // A program found relative to the working directory is never run: which
    // one that is depends on where the service happens to be started.
    if (candidate.front() != '/')
      return Failf("exec: {}: cannot run executable found relative to current directory",
                   Quote(f));
    return candidate;
  }
  return Fail(Error(kNotFound, fmt::format("exec: {}: {}", Quote(f), kNotFound.text)));
}

namespace {

// Run on the thread it was called on, start to end: the SIGPIPE mask it sets
// is the calling thread's.
RunResult runHere(const Context& ctx, const Command& c) {
  using Unexpected = std::unexpected<RunError>;
  if (ctx.Done()) return Unexpected(RunError(ctx.Err()));
  auto exe = resolve(c.Path);
  if (!exe) return Unexpected(RunError(exe.error()));

  FD childIn, inWrite, outRead, outWrite, errRead, errWrite;
  if (!c.StdinFile.empty()) {
    childIn.reset(aboveStdio(::open(c.StdinFile.c_str(), O_RDONLY | O_CLOEXEC)));
    if (!childIn.open())
      return Unexpected(RunError(Error(fmt::format("open {}: {}", c.StdinFile, ErrnoText(errno)))));
  } else if (c.Stdin) {
    if (auto p = makePipe(childIn, inWrite); !p) return Unexpected(RunError(p.error()));
  } else if (auto n = openDevNull(childIn, O_RDONLY); !n) {
    return Unexpected(RunError(n.error()));
  }
  if (auto p = makePipe(outRead, outWrite); !p) return Unexpected(RunError(p.error()));
  if (auto p = makePipe(errRead, errWrite); !p) return Unexpected(RunError(p.error()));

  std::optional<SigpipeGuard> sigpipe;
  if (inWrite.open()) sigpipe.emplace();

  auto spawned = spawn(*exe, c, childIn.get(), outWrite.get(), errWrite.get());
  if (!spawned) return Unexpected(RunError(spawned.error()));
  const pid_t pid = *spawned;
  childIn.reset();
  outWrite.reset();
  errWrite.reset();

  // Tells us when the child ends even while grandchildren keep its pipes
  // open. Without pidfd support the tick below polls waitpid instead.
  FD pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  setNonBlocking(inWrite);
  setNonBlocking(outRead);
  setNonBlocking(errRead);

  Output out;
  std::string_view input = c.Stdin ? std::string_view(*c.Stdin) : std::string_view();
  if (inWrite.open() && input.empty()) inWrite.reset();
  bool exited = false;
  int status = 0;
  Error ctxErr;  // set when the context ended before we were done

  auto reapNoHang = [&] {
    if (exited) return;
    if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
  };

  for (;;) {
    if (exited && !outRead.open() && !errRead.open()) break;
    if (ctx.Done()) {
      ctxErr = ctx.Err();
      // The whole group: also what the child left running. Once the child
      // is reaped its pid stays reserved while any member of its group
      // lives, so this reaches only leftovers of this command.
      ::kill(-pid, SIGKILL);
      if (!exited && waitBlocking(pid, status) == pid) exited = true;
      // Keep what is already there; stop waiting for the rest.
      drain(outRead, out.Stdout);
      drain(errRead, out.Stderr);
      break;
    }

    pollfd fds[4];
    int n = 0, inIdx = -1, outIdx = -1, errIdx = -1, pidIdx = -1;
    if (inWrite.open()) fds[inIdx = n++] = {inWrite.get(), POLLOUT, 0};
    if (outRead.open()) fds[outIdx = n++] = {outRead.get(), POLLIN, 0};
    if (errRead.open()) fds[errIdx = n++] = {errRead.get(), POLLIN, 0};
    if (!exited && pidfd.open()) fds[pidIdx = n++] = {pidfd.get(), POLLIN, 0};
    int timeout = pollTimeout(ctx);
    if (!pidfd.open() && !exited && n == 0) timeout = std::min(timeout, 5);
    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) {
      // Cannot happen with valid descriptors; do not leave the child behind.
      int e = errno;
      ::kill(-pid, SIGKILL);
      if (!exited) waitBlocking(pid, status);
      return Unexpected(RunError(Error(fmt::format("poll: {}", ErrnoText(e))), std::move(out)));
    }
    if (pr <= 0) {
      if (!pidfd.open()) reapNoHang();
      continue;
    }

    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = ::write(inWrite.get(), input.data(), std::min(input.size(), kChunk));
      if (w > 0) {
        input.remove_prefix(static_cast<size_t>(w));
        if (input.empty()) inWrite.reset();  // EOF for the child
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        inWrite.reset();  // the child stopped reading (EPIPE); that is its business
      }
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) drain(outRead, out.Stdout);
    if (errIdx >= 0 && fds[errIdx].revents != 0) drain(errRead, out.Stderr);
    if ((pidIdx >= 0 && fds[pidIdx].revents != 0) || !pidfd.open()) reapNoHang();
    if (exited) inWrite.reset();  // nobody left to read it
  }

  out.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  Error err = statusError(status);
  if (!ctxErr.Empty()) {
    // Output cut short by the context is no success, whatever the status.
    if (err.Empty()) {
      err = ctxErr;
    } else {
      err = err.Also(ctxErr.Is(kDeadlineExceeded) ? kDeadlineExceeded : kCanceled);
    }
  }
  if (!err.Empty()) return Unexpected(RunError(std::move(err), std::move(out)));
  return out;
}

}  // namespace

// A child process is waited for on the blocking pool when called on a fiber.
RunResult Run(const Context& ctx, const Command& c) {
  return fiber::Blocking([&] { return runHere(ctx, c); });
}

Status Start(const Command& c) {
  if (c.Stdin) return Failf("start {}: stdin bytes need Run; use StdinFile", c.Path);
  auto exe = resolve(c.Path);
  if (!exe) return Fail(exe.error());
  FD in, out;
  if (!c.StdinFile.empty()) {
    in.reset(aboveStdio(::open(c.StdinFile.c_str(), O_RDONLY | O_CLOEXEC)));
    if (!in.open()) return Failf("open {}: {}", c.StdinFile, ErrnoText(errno));
  } else if (auto n = openDevNull(in, O_RDONLY); !n) {
    return n;
  }
  if (auto n = openDevNull(out, O_WRONLY); !n) return n;
  auto spawned = spawn(*exe, c, in.get(), out.get(), out.get());
  if (!spawned) return Fail(spawned.error());
  pid_t pid = *spawned;
  // Nobody waits for it, so reap it here rather than leave a zombie.
  std::thread([pid] {
    int status = 0;
    waitBlocking(pid, status);
  }).detach();
  return Ok();
}

}  // namespace orvane::platform::exec
