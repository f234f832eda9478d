/*
 * Routes an orvane-ctl invocation to its handler by an exact match of the first argument against a
 * fixed table, and builds the help text from a second table of rows. Dispatch strips the command
 * name before calling the handler, so each handler sees only its own arguments. An empty argument
 * list prints the help text to the error stream and returns the usage exit code. The build must
 * define ORVANE_VERSION, which the version command prints as it stands.
 */
#include <array>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

#include "cmd/orvane-ctl/commands.hpp"
#include "internal/platform/errors.hpp"

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION must be defined by the build"
#endif

namespace orvane::ctl {
namespace {

int runHelp(Args, Io io) {
  io.out << UsageText();
  return kExitOK;
}

int runVersion(Args, Io io) {
  io.out << ORVANE_VERSION << '\n';
  return kExitOK;
}

struct Command {
  std::string_view name;
  CommandFn run;
};

// Exact, case-sensitive names. A name missing here (including the stubs the
// help text lists) is answered as not implemented.
constexpr auto kCommands = std::to_array<Command>({
    {"help", runHelp},
    {"-h", runHelp},
    {"--help", runHelp},
    {"version", runVersion},
    {"--version", runVersion},
    {"migrate", RunMigrate},
    {"postfix", RunPostfix},
    {"cluster-init", RunClusterInit},
    {"cluster-join", RunClusterJoin},
    {"issue-peer-cert", RunIssuePeerCert},
    {"quarantine", RunQuarantine},
    {"backup", RunBackup},
    {"restore", RunRestore},
    {"setup", RunSetup},
    {"nuke", RunNuke},
    {"promote", RunPromote},
    {"rejoin", RunRejoin},
    {"cluster-leave", RunClusterLeave},
});

struct UsageRow {
  std::string_view command;
  std::string_view description;
};

// The help text is built from these rows alone and in this order, so a command added to kCommands
// appears in help only once it also has a row here.
constexpr auto kUsageRows = std::to_array<UsageRow>({
    {"migrate up|down|dump [dir]", "Apply/rollback migrations, or dump embedded SQL"},
    {"cluster-init [--org <name>]", "Initialise the cluster CA on this node"},
    {"cluster-join --from <peer-url> --token <tok>", "Join an existing cluster as a new peer"},
    {"issue-peer-cert <fqdn> [--out <dir>]", "Mint a CA-signed peer.{crt,key} for a new peer"},
    {"postfix snippet", "Print main.cf fragment admins paste into Postfix"},
    {"quarantine purge --older-than DAYS [--dry-run]", "Remove quarantined messages older than DAYS now"},
    {"backup DIR", "Write database, /etc/orvane and /var/lib/orvane to DIR"},
    {"restore DIR [--force]", "Put a backup back: database, files, owners, modes"},
    {"cluster-leave [--primary <api-url>]", "Drain and deregister this node"},
    {"promote [--api-url <own-url>] [--force]", "Promote this node to PG primary"},
    {"rejoin --primary-conninfo <conninfo>", "Rejoin as replica after a former primary came back"},
    {"setup", "Interactive first-time setup"},
    {"migrate up|down", "Run database migrations (stub)"},
    {"nuke", "Purge all state"},
    {"version", "Print version and exit"},
});

}  // namespace

const std::string& UsageText() {
  // Built once, on the first call, and kept for the life of the process; later calls return the
  // same string.
  static const std::string text = [] {
    std::string s =
        "orvane-ctl \xe2\x80\x94 admin CLI\n"
        "\n"
        "Usage:\n"
        "  orvane-ctl <command> [flags]\n"
        "\n"
        "Commands:\n";
    for (const auto& row : kUsageRows) {
      // Each command is left-aligned in a 49-character column, so a command of 46 characters, for
      // example, gets three spaces before its description.
      s += fmt::format("  {:<49}{}\n", row.command, row.description);
    }
    return s;
  }();
  return text;
}

int Dispatch(Args args, Io io) {
  if (args.empty()) {
    io.err << UsageText();
    return kExitUsage;
  }
  const std::string& name = args.front();
  for (const auto& c : kCommands) {
    // The scan stops at the first matching row, and the handler's return value becomes the process
    // exit code.
    if (c.name == name) return c.run(args.subspan(1), io);
  }
  // Any name without a row, a misspelt one included, ends here with kExitFailed rather than
  // kExitUsage.
  io.err << "orvane-ctl: " << Quote(name) << " is not implemented yet\n";
  return kExitFailed;
}

}  // namespace orvane::ctl
