// The service programs' command line: --help and --version answer without
// starting anything; any other argument is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/mountns.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Result of one run. `code` stays -1 when the program had to be killed, so any check on the exit
// code then fails and prints the stderr gathered so far.
struct Run {
  int code = -1;
  std::string out, err;
};

// Starts the program with the given arguments and waits up to ten seconds for it to end. If the
// start itself fails, this throws instead of returning a Run.
Run run(const std::string& program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.Argv = {BinaryPath(program)};
  for (auto& a : args) spec.Argv.push_back(std::move(a));
  // A database that cannot answer: a program that started anyway would
  // not end by itself within the wait.
  spec.Env = {{"ORVANE_DB_URL", "host=127.0.0.1 port=1 connect_timeout=30"}, {"ORVANE_API_LISTEN", "127.0.0.1:0"}};
  auto p = Process::Start(std::move(spec));
  if (!p) throw std::runtime_error(p.error().Text());
  // An empty status here means the ten seconds ran out with the program still running.
  auto st = p->Wait(10s);
  Run r;
  // A program that outlived the wait is killed and waited for again, so no process is left behind.
  // Its stderr is marked "did not end" and the code stays -1.
  if (!st) {
    (void)p->Signal(SIGKILL);
    (void)p->Wait(10s);
    r.err = "did not end: " + p->Stderr();
    return r;
  }
  r.code = st->Code;
  r.out = p->Stdout();
  r.err = p->Stderr();
  return r;
}

TEST(ProgramArgs, HelpAndVersionAnswerWithoutStarting) {
  // Both programs follow the same argument rules, so every expectation runs once for each of them.
  for (const std::string program : {"orvane-api", "orvane-scheduler"}) {
    auto v = run(program, {"--version"});
    EXPECT_EQ(v.code, 0) << program << ": " << v.err;
    EXPECT_EQ(v.out, program + " 0.1.0\n");
    EXPECT_EQ(v.err, "") << program;  // no log line: nothing started

    for (const std::string flag : {"--help", "-h"}) {
      auto h = run(program, {flag});
      EXPECT_EQ(h.code, 0) << program << " " << flag << ": " << h.err;
      // The help text's first line names the program and its two flags. The text must mention
      // ORVANE_DB_URL because settings come from the environment.
      EXPECT_THAT(h.out, StartsWith("Usage: " + program + " [--help | --version]\n"));
      EXPECT_THAT(h.out, HasSubstr("ORVANE_DB_URL"));
      EXPECT_EQ(h.err, "");
    }
  }
}

TEST(ProgramArgs, OtherArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string bad;
  };
  // Each case pairs the arguments with the argument the program must name: the first one it does
  // not accept. So "--version extra" names "extra", and "--help --version" names "--version",
  // because a second flag is refused rather than both being answered. An empty string counts as an
  // argument too.
  const std::vector<Case> cases = {
      {{"--listen=0.0.0.0:80"}, "--listen=0.0.0.0:80"},
      {{"serve"}, "serve"},
      {{"--version", "extra"}, "extra"},
      {{"--help", "--version"}, "--version"},
      {{""}, ""},
  };
  for (const std::string program : {"orvane-api", "orvane-scheduler"}) {
    for (const auto& c : cases) {
      auto r = run(program, c.args);
      // Exit code 2 marks a refusal, which differs from the 0 for help and version. c.args[0]
      // labels the failing case.
      EXPECT_EQ(r.code, 2) << program << " " << c.args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, program + ": unknown argument \"" + c.bad +
                           "\" (settings come from the environment; try --help)\n");
    }
  }
}

}  // namespace
}  // namespace orvane::testing
