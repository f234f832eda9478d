#pragma once
// The command line of the service programs, which take their settings from
// the environment: only --help (-h) and --version, each answered on stdout
// without starting anything.
#include <optional>
#include <string_view>

namespace orvane {

// Handles argv: nothing to do (no arguments) gives nullopt, so the program
// starts; --help or --version print and give 0; anything else prints a
// hint to stderr and gives 2.
std::optional<int> HandleProgramArgs(int argc, char** argv, std::string_view name, std::string_view version,
                                     std::string_view help);

}  // namespace orvane
