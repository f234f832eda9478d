#pragma once
// The one way to run outside programs: an argument vector (never a shell),
// extra environment, stdin from bytes or a file, stdout and stderr captured,
// and the child's whole process group killed when the context ends.
//
// Error texts follow the usual wording of process errors:
//   exec: "postmap": executable file not found in $PATH
//   fork/exec /usr/sbin/postmap: permission denied
//   exit status 3
//   signal: killed
// so callers build their messages as
//   return Fail(r.error().WithStderr().Wrapf("postmap {}", path));
// giving "postmap /etc/x: exit status 1 (postmap: fatal: ...)".
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"

namespace orvane::platform::exec {

// The program could not be found on PATH.
inline const ErrorKind kNotFound{"executable file not found in $PATH"};
// The program ran and ended unsuccessfully: a non-zero exit status or a signal.
inline const ErrorKind kExitError{"exit error"};

// Every member has a default, so designated initializers may name only the
// ones they need without -Wmissing-field-initializers noise.
struct Command {
  std::string Path{};               // looked up on $PATH when it holds no '/'
  std::vector<std::string> Args{};  // argv[1..]; argv[0] is Path as given
  std::vector<std::string> Env{};   // extra "K=V", overriding inherited values
  std::optional<std::string> Stdin{};  // bytes for standard input
  std::string StdinFile{};          // or a file for it; neither: /dev/null
  std::string Dir{};                // working directory; empty: ours
};

struct Output {
  int ExitCode = 0;  // -1 when the child was ended by a signal or never ran
  std::string Stdout{};
  std::string Stderr{};
};

// The error of a run, with whatever the child wrote before it failed.
class RunError : public Error {
 public:
  explicit RunError(Error e, Output out = {}) : Error(std::move(e)), out_(std::move(out)) {}
  const Output& Out() const { return out_; }
  // Standard error without surrounding white space.
  std::string TrimmedStderr() const;
  // "<error> (<trimmed stderr>)", keeping the kinds.
  Error WithStderr() const;

 private:
  Output out_;
};

using RunResult = std::expected<Output, RunError>;

// Runs the command and waits for it and for the end of its output. Success
// means exit status 0. When ctx ends first, the child's process group gets
// SIGKILL; the error then also carries ctx's kind (kDeadlineExceeded or
// kCanceled). A context that has already ended starts nothing. The child is
// always reaped before returning. A descendant that leaves the group and
// keeps the output pipes open holds Run until ctx ends.
RunResult Run(const Context& ctx, const Command& c);

// Starts the command in a new process group and returns without waiting; it
// is bound to no context, and a background thread reaps it when it ends.
// Stdout and stderr go to /dev/null. Only start failures are reported.
Status Start(const Command& c);

// Where the program would be run from: `file` itself when it holds a '/',
// otherwise the first executable regular file named so in $PATH.
Result<std::string> LookPath(std::string_view file);

}  // namespace orvane::platform::exec
