#pragma once
// orvane-ctl: one-shot administrator commands. Each command gets the
// arguments after its own name and the two output streams, and returns the
// process exit code.
#include <iosfwd>
#include <span>
#include <string>

#include "internal/platform/errors.hpp"

namespace orvane::ctl {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;  // failed operation or unknown command
inline constexpr int kExitUsage = 2;   // wrong usage

using Args = std::span<const std::string>;

struct Io {
  std::ostream& out;
  std::ostream& err;
};

using CommandFn = int (*)(Args args, Io io);

// Picks the command named by args[0] (the program name already removed).
int Dispatch(Args args, Io io);

// The help text: what `orvane-ctl help` prints.
const std::string& UsageText();

int RunMigrate(Args args, Io io);
int RunPostfix(Args args, Io io);
int RunClusterInit(Args args, Io io);
int RunIssuePeerCert(Args args, Io io);
int RunClusterJoin(Args args, Io io);
int RunQuarantine(Args args, Io io);
int RunBackup(Args args, Io io);
int RunRestore(Args args, Io io);
int RunSetup(Args args, Io io);
int RunNuke(Args args, Io io);
int RunPromote(Args args, Io io);
int RunRejoin(Args args, Io io);
int RunClusterLeave(Args args, Io io);

// This node's id, the one cluster-join registers: "n-" and the first 16
// characters of /etc/machine-id, random where there is none.
Result<std::string> NodeID();

}  // namespace orvane::ctl
