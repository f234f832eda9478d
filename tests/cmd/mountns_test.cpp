// The test-rig helper that runs programs, optionally inside a private mount
// namespace with test folders over fixed paths.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "tests/support/tempdir.hpp"
#include "tests/support/mountns.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the program runner of the test rig: RunProgram runs a command to the end with the given
// arguments, environment, working directory, stdin and fixed paths, returning its status and
// captured output or an error, while Process::Start returns a live handle that can be waited on,
// signalled and read while running. The mount-namespace cases bind temporary folders over fixed
// host paths, then compare the host folders with listings taken before the run. Only those cases
// need root. Names in the folder; a missing or unreadable folder gives an empty set, since the
// error_code iterator then ends at once.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

class MountNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  }
};

TEST_F(MountNamespace, ProgramSeesTestFolderAtFixedPathAndHostStaysUntouched) {
  TempDir etc, lib;
  WriteFile(etc / "probe.txt", "from the test folder\n");
  // Taken before the run so the comparisons below prove the program wrote nothing to the host; a
  // host without these folders lists empty both times.
  const auto hostEtcBefore = listing("/etc/orvane");
  const auto hostLibBefore = listing("/var/lib/orvane");

  FixedPaths paths;
  paths.Add("/etc/orvane", etc.Path()).Add("/var/lib/orvane", lib.Path());
  auto r = RunProgram({.Argv = {"/bin/sh", "-c",
                         "cat /etc/orvane/probe.txt && echo written > /var/lib/orvane/state.txt"},
                .Paths = paths});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Status.Code, 0) << r->Stderr;
  EXPECT_EQ(r->Stdout, "from the test folder\n");
  EXPECT_EQ(ReadFile(lib / "state.txt"), "written\n");

  // The write landed only in the test folder bound over /var/lib/orvane.
  EXPECT_FALSE(fs::exists("/var/lib/orvane/state.txt"));
  EXPECT_EQ(listing("/etc/orvane"), hostEtcBefore);
  EXPECT_EQ(listing("/var/lib/orvane"), hostLibBefore);
  // Nothing stays mounted on the host.
  EXPECT_EQ(ReadFile("/proc/self/mountinfo").find(" /etc/orvane "), std::string::npos);
}

TEST_F(MountNamespace, NestedFixedPathsAndFileBinds) {
  TempDir etc, secret, files;
  WriteFile(secret / "key", "k");
  WriteFile(files / "main.cf", "myhostname = test\n");
  FixedPaths paths;
  // The inner paths are added before and after their parent, yet both stay visible below, so the
  // order of Add calls must not matter.
  paths.Add("/etc/orvane/secret", secret.Path())
      .Add("/etc/orvane", etc.Path())
      .Add("/etc/orvane/main.cf", files / "main.cf");
  auto r = RunProgram({.Argv = {"/bin/sh", "-c", "cat /etc/orvane/secret/key /etc/orvane/main.cf"},
                .Paths = paths});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Status.Code, 0) << r->Stderr;
  // The key file has no line feed, so the two files run together.
  EXPECT_EQ(r->Stdout, "kmyhostname = test\n");
  // The inner mount points were made inside the outer test folder.
  EXPECT_TRUE(fs::is_directory(etc / "secret"));
  EXPECT_TRUE(fs::is_regular_file(etc / "main.cf"));
}

TEST_F(MountNamespace, MissingBindSourceIsAnError) {
  TempDir tmp;
  FixedPaths paths;
  // The bind source does not exist; the error must name it.
  paths.Add("/etc/orvane", tmp / "absent");
  auto r = RunProgram({.Argv = {"/bin/true"}, .Paths = paths});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("absent"), std::string::npos) << r.error().Text();
}

TEST(Process, EnvironmentStdinOutputsAndExitCode) {
  TempDir cwd;
  // ORVANE_PROBE is given twice and the later value wins, so the output holds "second".
  auto r = RunProgram({.Argv = {"/bin/sh", "-c", "read x; echo \"$x-$ORVANE_PROBE-$(pwd)\"; echo oops >&2; exit 3"},
                .Env = {{"ORVANE_PROBE", "first"}, {"ORVANE_PROBE", "second"}},
                .Dir = cwd.Path(),
                .Stdin = "line\n"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Status.Code, 3);
  EXPECT_EQ(r->Status.Signal, 0);
  // pwd prints the resolved folder, so the temp path is canonicalised before comparing.
  EXPECT_EQ(r->Stdout, "line-second-" + fs::canonical(cwd.Path()).string() + "\n");
  EXPECT_EQ(r->Stderr, "oops\n");
}

TEST(Process, WithoutInheritedEnvironmentOnlyGivenVariables) {
  // With InheritEnv off, env lists nothing but the one variable given.
  auto r = RunProgram({.Argv = {"/usr/bin/env"}, .Env = {{"A", "1"}}, .InheritEnv = false});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Stdout, "A=1\n");
}

TEST(Process, LargeOutputAndInputDoNotBlock) {
  // 1 MiB exceeds a pipe's buffer, so stdin must be written while stdout is read, or both sides
  // block.
  std::string input(1 << 20, 'x');
  auto r = RunProgram({.Argv = {"/bin/cat"}, .Stdin = input});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Stdout.size(), input.size());
  EXPECT_EQ(r->Stdout, input);
}

TEST(Process, ProgramIsLookedUpOnTheChildsPath) {
  TempDir bin;
  WriteFile(bin / "orvane-standin", "#!/bin/sh\necho \"stand-in $*\"\n");
  fs::permissions(bin / "orvane-standin", fs::perms::owner_all);
  auto r = RunProgram({.Argv = {"orvane-standin", "a", "b"},
                .Env = {{"PATH", bin.Path() + ":/usr/bin:/bin"}}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Stdout, "stand-in a b\n");

  auto missing = RunProgram({.Argv = {"orvane-standin"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("executable file not found"), std::string::npos);
}

TEST(Process, SignalWaitAndOutputWhileRunning) {
  auto p = Process::Start({.Argv = {"/bin/sh", "-c", "echo ready >&2; exec sleep 60"}});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_TRUE(p->WaitForStderr("ready", 30s));
  EXPECT_FALSE(p->WaitForStdout("never", 10ms));

  auto early = p->Wait(20ms);  // still sleeping: a time-out, process left running
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(::kill(p->Pid(), 0), 0);

  ASSERT_TRUE(p->Signal(SIGTERM).has_value());
  auto st = p->Wait(30s);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->Signal, SIGTERM);
  // A process ended by a signal reports exit code -1.
  EXPECT_EQ(st->Code, -1);
  EXPECT_EQ(p->Stderr(), "ready\n");
  EXPECT_FALSE(p->Signal(SIGTERM).has_value());  // already reaped
}

TEST(Process, RunKillsAProgramPastItsLimit) {
  // The 300 ms limit ends the run long before sleep would, and the error says the program was
  // killed.
  auto r = RunProgram({.Argv = {"/bin/sh", "-c", "echo started >&2; exec sleep 60"}}, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("killed"), std::string::npos) << r.error().Text();
}

TEST(Process, DestructorKillsARunningProgram) {
  pid_t pid = 0;
  {
    auto p = Process::Start({.Argv = {"/bin/sleep", "60"}});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    pid = p->Pid();
  }
  // Reaped by the destructor: the pid no longer names a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace orvane::testing
