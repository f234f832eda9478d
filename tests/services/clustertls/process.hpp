#pragma once
// Helpers for the cluster TLS tests: the openssl command, and long-running
// peer processes (openssl s_server, or this test program re-run as a peer)
// whose output is read line by line and which are stopped by their own pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/exec/exec.hpp"

extern char** environ;

namespace orvane::clustertls::testing {

struct Run {
  int ExitCode = -1;
  std::string Out;  // stdout and stderr
};

// Runs openssl with the arguments; stdout and stderr are returned together.
inline Run OpenSSL(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto r = platform::exec::Run(ctx, {.Path = "openssl", .Args = std::move(args), .Stdin = std::move(in)});
  if (r) return {r->ExitCode, r->Stdout + r->Stderr};
  return {r.error().Out().ExitCode == 0 ? -1 : r.error().Out().ExitCode,
          r.error().Out().Stdout + r.error().Out().Stderr + r.error().Text()};
}

// A child process with stdout+stderr on a pipe. The destructor sends it
// SIGTERM and reaps it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& e : extraEnv) env.push_back(e);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    if (::posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }

  // Reads output until a line starting with prefix; answers the rest of that
  // line. Gives up at the end of output or after a generous safety bound.
  std::optional<std::string> WaitForLine(const std::string& prefix) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        std::string line = buf_.substr(0, nl);
        seen_ += line + "\n";
        buf_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Everything read so far, for failure messages.
  std::string Seen() const { return seen_ + buf_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_, seen_;
};

}  // namespace orvane::clustertls::testing
