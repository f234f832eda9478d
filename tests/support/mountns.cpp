/*
 * Starts a program as a child process with its stdin fed and its stdout and stderr captured,
 * optionally inside a private mount namespace with test folders bind-mounted over fixed paths.
 * Start does all the work that could fail or allocate before fork: it builds the environment,
 * finds the program on the child's PATH and creates the mount points. The child reports any
 * failure before exec as a ChildFailure through a close-on-exec pipe. After a successful start,
 * the pipes pass to a heap State whose reader thread (pump) fills the output buffers. Wait reaps
 * the child and then stops that thread, and the State destructor kills and reaps a child still
 * running.
 */
#include "tests/support/mountns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace orvane::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Resets fd to -1 so a second call does nothing; closeAll and the State cleanup rely on this.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Lets readFrom drain a pipe until EAGAIN without blocking the reader thread.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What the child reports through the close-on-exec pipe when it cannot get
// as far as exec. Only plain integers: the child may call nothing but
// async-signal-safe functions.
enum class Step : int { Unshare, MakePrivate, Mount, Stdin, Dup, Chdir, Exec };

// Written as one raw struct by the child; the parent counts only a read of exactly sizeof bytes as
// a failure.
struct ChildFailure {
  Step step;
  int index;  // which bind mount, for Step::Mount
  int err;
};

// Text before the first '='; an entry without '=' is its own key.
std::string envKey(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Each Env pair removes every earlier entry with the same key and then appends, so the last one
// wins: {"A","1"},{"A","2"} leaves only "A=2".
std::vector<std::string> buildEnv(const ProcessSpec& spec) {
  std::vector<std::string> env;
  if (spec.InheritEnv) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [k, v] : spec.Env) {
    std::erase_if(env, [&](const std::string& e) { return envKey(e) == k; });
    env.push_back(k + "=" + v);
  }
  return env;
}

// Looks the program up on the PATH the child will have (not ours), so
// stand-ins put first on that PATH are found.
Result<std::string> resolveProgram(const std::string& name, const std::vector<std::string>& env) {
  // A name with a slash is used as given; a bad path only shows up as the Exec step failing.
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    // The last PATH entry wins; substr(5) skips "PATH=".
    if (envKey(e) == "PATH") path = e.substr(5);
  }
  size_t start = 0;
  // The <= lets a trailing ':' produce one last empty entry, read as ".": "/bin:" tries "/bin/x",
  // then "./x".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return Failf("exec: {}: executable file not found in $PATH", Quote(name));
}

struct BindMount {
  std::string source;
  std::string target;
};

// Matches whole components: "/etc/orvane/x" is under "/etc/orvane" but "/etc/orvanex" is not;
// every absolute path is under "/".
bool underPath(const std::string& path, const std::string& parent) {
  return path == parent || (path.size() > parent.size() && path.starts_with(parent) &&
                            (parent.ends_with('/') || path[parent.size()] == '/'));
}

// Checks the binds and makes sure every mount point exists. A fixed path
// below an earlier bind is created inside that bind's folder, because that
// is what the namespace will show there.
Result<std::vector<BindMount>> prepareBinds(const FixedPaths& paths) {
  std::vector<BindMount> binds;
  for (const auto& [fixed, replacement] : paths.Binds) {  // map order: parents first
    if (!fixed.starts_with('/')) return Failf("fixed path {} is not absolute", Quote(fixed));
    std::error_code ec;
    auto kind = fs::status(replacement, ec);
    if (ec || !fs::exists(kind)) {
      return Failf("bind source {}: {}", replacement, ec ? ec.message() : "does not exist");
    }
    std::string hostPoint = fixed;
    // Searches newest first, so the deepest enclosing bind wins: after "/etc/orvane"→"/tmp/e", the
    // fixed path "/etc/orvane/secret" gets the host point "/tmp/e/secret".
    for (auto it = binds.rbegin(); it != binds.rend(); ++it) {
      if (underPath(fixed, it->target)) {
        hostPoint = it->source + fixed.substr(it->target.size());
        break;
      }
    }
    // A folder source gets a folder mount point; a file source gets an empty file, created only
    // when nothing is there yet.
    if (fs::is_directory(kind)) {
      fs::create_directories(hostPoint, ec);
      if (ec) return Failf("create mount point {}: {}", hostPoint, ec.message());
    } else if (!fs::exists(hostPoint)) {
      fs::create_directories(fs::path(hostPoint).parent_path(), ec);
      std::ofstream touch(hostPoint);
      if (ec || !touch) return Failf("create mount point {}: cannot create file", hostPoint);
    }
    binds.push_back({replacement, fixed});
  }
  return binds;
}

// Pointers into v's strings, null-terminated for execve; they stay valid only while v lives
// unchanged, and building them before fork keeps allocation out of the child.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Kept behind a unique_ptr so the reader thread's raw pointer survives moves of Process.
struct Process::State {
  pid_t pid = -1;
  bool reaped = false;
  ExitStatus status;

  int outFd = -1, errFd = -1, inFd = -1;
  int wakeRead = -1, wakeWrite = -1;  // tells the reader thread to stop
  std::string input;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string out, err;
  // Set when pump ends; waitFor and Wait stop waiting once it is true.
  bool ioDone = false;
  std::thread io;

  // The child made itself a group leader, so -pid also kills anything it started; the blocking
  // waitpid makes sure the child is reaped before the reader thread is stopped.
  ~State() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
    stopIO();
    closeFd(wakeRead);
    closeFd(wakeWrite);
  }

  // A byte on the wake pipe sets fds[0].revents in pump, which then drains once and exits.
  void stopIO() {
    if (!io.joinable()) return;
    char c = 1;
    [[maybe_unused]] auto n = ::write(wakeWrite, &c, 1);
    io.join();
  }

  // Reader thread: collects stdout and stderr and feeds stdin until both
  // outputs end or a stop is requested.
  void pump() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);  // EPIPE instead of a dying test

    size_t written = 0;
    // Reads until EAGAIN; on end of output or an error it closes the fd, which removes it from
    // later poll sets.
    auto readFrom = [&](int& fd, std::string& into) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu);
          into.append(buf, static_cast<size_t>(n));
          cv.notify_all();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        closeFd(fd);  // end of output or a read error
        return;
      }
    };
    bool stopping = false;
    // Only the two outputs decide when to stop; a closed stdin alone does not end the loop.
    while ((outFd >= 0 || errFd >= 0) && !stopping) {
      pollfd fds[4];
      int n = 0;
      int iOut = -1, iErr = -1, iIn = -1;
      fds[n] = {wakeRead, POLLIN, 0};
      ++n;
      if (outFd >= 0) fds[iOut = n++] = {outFd, POLLIN, 0};
      if (errFd >= 0) fds[iErr = n++] = {errFd, POLLIN, 0};
      if (inFd >= 0) fds[iIn = n++] = {inFd, POLLOUT, 0};
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) stopping = true;
      if (iOut >= 0 && fds[iOut].revents) readFrom(outFd, out);
      if (iErr >= 0 && fds[iErr].revents) readFrom(errFd, err);
      if (iIn >= 0 && fds[iIn].revents) {
        if (written < input.size()) {
          ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
          if (w > 0) written += static_cast<size_t>(w);
          else if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        }
        if (written >= input.size()) closeFd(inFd);
      }
    }
    if (stopping) {  // take what is already there
      if (outFd >= 0) readFrom(outFd, out);
      if (errFd >= 0) readFrom(errFd, err);
    }
    closeFd(inFd);
    closeFd(outFd);
    closeFd(errFd);
    std::lock_guard lock(mu);
    ioDone = true;
    cv.notify_all();
  }

  // The predicate also wakes on ioDone, so output that has ended returns false at once instead of
  // waiting out limit; buf is read only under mu.
  bool waitFor(const std::string& buf, std::string_view needle,
               std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      return buf.find(needle) != std::string::npos || ioDone;
    }) && buf.find(needle) != std::string::npos;
  }
};

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::Start(ProcessSpec spec) {
  if (spec.Argv.empty()) return Failf("start: empty argument list");
  auto env = buildEnv(spec);
  auto program = resolveProgram(spec.Argv.front(), env);
  if (!program) return Fail(program.error());
  auto binds = prepareBinds(spec.Paths);
  if (!binds) return Fail(binds.error());

  // Everything the child touches is prepared before fork.
  auto argv = cStrings(spec.Argv);
  auto envp = cStrings(env);
  // A mount namespace is made only when binds were given.
  const bool ownNamespace = !binds->empty();

  int outPipe[2], errPipe[2], reportPipe[2], wakePipe[2], inPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe, reportPipe, wakePipe, inPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  for (int* p : {outPipe, errPipe, reportPipe, wakePipe}) p[0] = p[1] = -1;
  for (int* p : {outPipe, errPipe, reportPipe, wakePipe}) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      closeAll();
      return Failf("pipe: {}", std::strerror(e));
    }
  }
  if (spec.Stdin && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return Failf("pipe: {}", std::strerror(e));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    return Failf("fork: {}", std::strerror(e));
  }
  if (pid == 0) {
    // errno is taken before write can change it; _exit(127) skips the exit handlers copied from
    // the parent.
    auto fail = [&](Step step, int index) {
      ChildFailure f{step, index, errno};
      [[maybe_unused]] auto n = ::write(reportPipe[1], &f, sizeof f);
      ::_exit(127);
    };
    // The blocked-signal mask and ignored dispositions survive exec, so they are reset to the
    // defaults here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::setpgid(0, 0);
    // Opened before the binds: a bind over a folder holding the program
    // (a build under /tmp, with /tmp replaced) must not hide it.
    int progFd = ::open(program->c_str(), O_PATH | O_CLOEXEC);
    // Binds are mounted in prepareBinds order, parents first, so a nested bind lands inside its
    // parent's bind.
    if (ownNamespace) {
      if (::unshare(CLONE_NEWNS) != 0) fail(Step::Unshare, 0);
      // Private, so nothing mounted here shows up on the host.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(Step::MakePrivate, 0);
      for (size_t i = 0; i < binds->size(); ++i) {
        const auto& b = (*binds)[i];
        if (::mount(b.source.c_str(), b.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
          fail(Step::Mount, static_cast<int>(i));
        }
      }
    }
    int in = inPipe[0];
    if (in < 0) {
      in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (in < 0) fail(Step::Stdin, 0);
    }
    if (::dup2(in, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0) fail(Step::Dup, 0);
    // chdir comes after the mounts, so Dir is resolved inside the namespace.
    if (!spec.Dir.empty() && ::chdir(spec.Dir.c_str()) != 0) fail(Step::Chdir, 0);
    // A script opened close-on-exec cannot run this way (its interpreter
    // would need the fd): fall back to the path.
    if (progFd >= 0) ::syscall(SYS_execveat, progFd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    ::execve(program->c_str(), argv.data(), envp.data());
    // Reached only if both execveat and execve returned.
    fail(Step::Exec, 0);
  }

  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
  // The parent's copies of the write ends must close, or the reader would never see end of output.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(reportPipe[1]);
  closeFd(inPipe[0]);

  // The report pipe closes on a successful exec; data means the child failed.
  ChildFailure failure{};
  // Blocks until the child's exec closes the close-on-exec write end (read returns 0) or the child
  // writes a failure.
  ssize_t got;
  while ((got = ::read(reportPipe[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  closeFd(reportPipe[0]);
  // A failing child has already called _exit(127); it is reaped here so no zombie is left.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    std::string what;
    switch (failure.step) {
      case Step::Unshare: what = "unshare mount namespace"; break;
      case Step::MakePrivate: what = "make mounts private"; break;
      case Step::Mount: what = "mount " + (*binds)[static_cast<size_t>(failure.index)].target; break;
      case Step::Stdin: what = "open /dev/null"; break;
      case Step::Dup: what = "dup2"; break;
      case Step::Chdir: what = "chdir " + spec.Dir; break;
      case Step::Exec: what = "exec " + *program; break;
    }
    return Failf("{}: {}", what, std::strerror(failure.err));
  }

  // From here State owns the pipe ends; exchange leaves the local copies at -1.
  auto s = std::make_unique<State>();
  s->pid = pid;
  s->outFd = std::exchange(outPipe[0], -1);
  s->errFd = std::exchange(errPipe[0], -1);
  s->inFd = std::exchange(inPipe[1], -1);
  s->wakeRead = std::exchange(wakePipe[0], -1);
  s->wakeWrite = std::exchange(wakePipe[1], -1);
  if (spec.Stdin) s->input = std::move(*spec.Stdin);
  for (int fd : {s->outFd, s->errFd, s->inFd}) {
    if (fd >= 0) setNonBlocking(fd);
  }
  State* raw = s.get();
  // Using the raw pointer is fine here because the State destructor joins the thread through
  // stopIO before it frees anything.
  s->io = std::thread([raw] { raw->pump(); });
  return Process(std::move(s));
}

pid_t Process::Pid() const { return s_->pid; }

// Unlike the destructor, this signals only the child itself, not its process group.
Status Process::Signal(int sig) {
  if (s_->reaped) return Failf("signal: process {} already finished", s_->pid);
  if (::kill(s_->pid, sig) != 0) return Failf("signal: {}", std::strerror(errno));
  return Ok();
}

// Polls waitpid every 2 ms until it reaps or the deadline passes; once reaped, later calls skip
// the loop and return the stored status.
Result<ExitStatus> Process::Wait(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!s_->reaped) {
    int st = 0;
    pid_t r = ::waitpid(s_->pid, &st, WNOHANG);
    if (r == s_->pid) {
      s_->reaped = true;
      if (WIFEXITED(st)) s_->status = {WEXITSTATUS(st), 0};
      else if (WIFSIGNALED(st)) s_->status = {-1, WTERMSIG(st)};
      break;
    }
    if (r < 0 && errno != EINTR) return Failf("wait: {}", std::strerror(errno));
    if (Clock::now() >= deadline) {
      return Failf("process {} still running after {} ms", s_->pid, limit.count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The output ends with the process, unless something it started still
  // holds the pipes; do not wait on those for long.
  {
    std::unique_lock lock(s_->mu);
    // Gives the reader up to 5 s to see the outputs end; stopIO then ends it either way.
    s_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return s_->ioDone; });
  }
  s_->stopIO();
  return s_->status;
}

std::string Process::Stdout() const {
  std::lock_guard lock(s_->mu);
  return s_->out;
}

std::string Process::Stderr() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

bool Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds limit) const {
  return s_->waitFor(s_->out, needle, limit);
}

bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds limit) const {
  return s_->waitFor(s_->err, needle, limit);
}

// On time-out it kills the child with SIGKILL, waits up to 10 s to reap it, and puts the stderr
// captured so far in the error.
Result<RunResult> RunProgram(ProcessSpec spec, std::chrono::milliseconds limit) {
  auto p = Process::Start(std::move(spec));
  if (!p) return Fail(p.error());
  auto st = p->Wait(limit);
  if (!st) {
    (void)p->Signal(SIGKILL);
    (void)p->Wait(std::chrono::seconds(10));
    return Failf("run: {}; killed; stderr so far: {}", st.error().Text(), p->Stderr());
  }
  return RunResult{*st, p->Stdout(), p->Stderr()};
}

}  // namespace orvane::testing
