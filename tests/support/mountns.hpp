#pragma once
// Runs one of our programs as a child process for end-to-end tests, with its
// output captured, optionally inside a private mount namespace in which test
// folders are bind-mounted over fixed paths such as /etc/orvane. The program
// then uses its real paths while the machine's own stay untouched.
//
//   FixedPaths paths;
//   paths.Add("/etc/orvane", etcDir).Add("/var/lib/orvane", varDir);
//   auto p = Process::Start({.Argv = {BinaryPath("orvane-api")},
//                            .Env = {{"ORVANE_API_LISTEN", "127.0.0.1:0"}},
//                            .Paths = paths});
//   ...
//   p->Signal(SIGTERM);
//   auto st = p->Wait(10s);
//
// Mount namespaces need CAP_SYS_ADMIN (root). The mount points are created on
// the host when missing (an empty folder, or an empty file for a file bind);
// nothing is ever mounted on the host itself.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors.hpp"
#include "tests/support/paths.hpp"

namespace orvane::testing {

// Fixed absolute path → test folder (or file) that stands in for it.
// Binds are applied parents first, so "/etc/orvane" and "/etc/orvane/secret"
// may both be given.
struct FixedPaths {
  std::map<std::string, std::string> Binds{};

  FixedPaths& Add(std::string fixedPath, std::string replacement) {
    Binds[std::move(fixedPath)] = std::move(replacement);
    return *this;
  }
  bool Empty() const { return Binds.empty(); }
};

struct ProcessSpec {
  // Argv[0] without a slash is looked up on the PATH the child will have.
  std::vector<std::string> Argv{};
  // Set on top of the inherited environment (or of an empty one).
  std::vector<std::pair<std::string, std::string>> Env{};
  bool InheritEnv = true;
  // Working directory; empty keeps ours.
  std::string Dir{};
  // Bytes fed to standard input, which is then closed; nullopt = /dev/null.
  std::optional<std::string> Stdin{};
  // Empty: no mount namespace of its own.
  FixedPaths Paths{};
};

struct ExitStatus {
  int Code = -1;   // exit code, or -1 when killed by a signal
  int Signal = 0;  // the signal that ended it, else 0
};

class Process {
 public:
  // Starts the program. Fails when it cannot be started: not found, not
  // executable, a bind mount refused ("mount <path>: <reason>"), and so on.
  static Result<Process> Start(ProcessSpec spec);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // kills (SIGKILL) and reaps a process still running

  pid_t Pid() const;
  // Sends sig to the process; an error once it has been reaped.
  Status Signal(int sig);
  // Waits up to limit for the exit. On time-out it returns an error and the
  // process keeps running (Signal it, or let the destructor kill it).
  Result<ExitStatus> Wait(std::chrono::milliseconds limit);
  // Output captured so far; complete once Wait has returned a status.
  std::string Stdout() const;
  std::string Stderr() const;
  // Blocks until the captured output contains needle (true), or the output
  // ends or limit passes (false).
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds limit) const;
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds limit) const;

  struct State;

 private:
  explicit Process(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

struct RunResult {
  ExitStatus Status{};
  std::string Stdout{};
  std::string Stderr{};
};

// Start, then Wait up to limit; a process still running then is killed and
// the result is an error mentioning the time-out.
Result<RunResult> RunProgram(ProcessSpec spec, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A program built by this project (orvane-ctl, orvane-api, ...).
inline std::string BinaryPath(std::string_view program) {
  return BinaryDir() + "/" + std::string(program);
}

}  // namespace orvane::testing
