#pragma once
// The command line of the service programs, which take their settings from
// the environment: only --help (-h) and --version, each answered on stdout
// without starting anything. Also the start-up steps every service program
// shares: its settings and its stop signals.
#include <signal.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Handles argv: nothing to do (no arguments) gives nullopt, so the program
// starts; --help or --version print and give 0; anything else prints a
// hint to stderr and gives 2.
std::optional<int> HandleProgramArgs(int argc, char** argv, std::string_view name, std::string_view version,
                                     std::string_view help);

// The environment variable's value; fallback when it is unset or empty.
std::string EnvOr(const char* name, std::string_view fallback);

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// it starts afterwards, and ignores SIGPIPE (a closed connection is an
// error of its write). Call it before any thread exists; the returned set
// is for the one thread that waits for the signals (sigwait).
sigset_t BlockStopSignals();

}  // namespace orvane
