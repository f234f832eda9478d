/*
 * Handles the command line of a service program, which accepts at most one argument: help or
 * version text is printed, and anything else prints an error to stderr. EnvOr and BlockStopSignals
 * are the shared start-up steps for settings and stop signals.
 */
#include "internal/platform/progargs.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvane {

std::optional<int> HandleProgramArgs(int argc, char** argv, std::string_view name, std::string_view version,
                                     std::string_view help) {
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  const bool wantsHelp = first == "--help" || first == "-h";
  const bool wantsVersion = first == "--version";
  if (argc > 2 || (!wantsHelp && !wantsVersion)) {
    // The first argument that is not a lone known option.
    const std::string_view bad = (wantsHelp || wantsVersion) ? std::string_view(argv[2]) : first;
    const std::string err = std::string(name) + ": unknown argument \"" + std::string(bad) +
                            "\" (settings come from the environment; try --help)\n";
    std::fputs(err.c_str(), stderr);
    return 2;
  }
  const std::string out = wantsHelp ? std::string(help) : std::string(name) + " " + std::string(version) + "\n";
  std::fputs(out.c_str(), stdout);
  // A failed flush, such as writing to a closed stdout, makes the exit code 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // An empty value counts as unset.
  return (v && *v) ? std::string(v) : std::string(fallback);
}

sigset_t BlockStopSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return sigs;
}

}  // namespace orvane
