/*
 * Checks exec::Run, Start and LookPath against real processes, inside a temporary directory made
 * for each test. Run takes a Context and options naming the program, its arguments, extra
 * environment, stdin as bytes or as a file, and a working directory. It returns the captured
 * stdout, stderr and exit code, or a RunError that keeps that output and carries kinds such as
 * kExitError, kNotFound, kCanceled or kDeadlineExceeded. When the context ends, the child and what
 * it started are killed and reaped. The StandIns helper puts recording scripts first on PATH, so
 * calls can be checked without running the real programs.
 */
#include "internal/platform/exec/exec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/standins.hpp"

namespace orvane::platform::exec {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

// A Context that never ends, for the runs that need no deadline.
const Context bg = Context::Background();

class ExecTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created path afterwards. The
  // ASSERT stops the test if the directory could not be made.
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-exec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory together with everything the test or its children wrote into it.
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Reads the whole file in binary mode; a missing file yields an empty string because the stream
  // simply fails.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Waits for a pid file written by a child; 0 when it never appears.
  static pid_t readPid(const std::string& p) {
    // Polls up to 1000 times at 10ms intervals, about ten seconds in all. The trailing newline
    // written by echo shows the number is complete, so a half-written pid is never parsed.
    for (int i = 0; i < 1000; ++i) {
      auto s = slurp(p);
      if (!s.empty() && s.back() == '\n') return static_cast<pid_t>(std::stol(s));
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }
  // Gone or a zombie (PID 1 here need not reap orphans): no longer running.
  static bool stopsRunning(pid_t pid) {
    // A pid counts as stopped when its /proc stat file is missing or empty, or when its state is
    // Z. The state is read two characters after the last ')', because the command name in
    // parentheses can itself contain spaces or parentheses.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      auto close = all.rfind(')');
      if (all.empty() || close == std::string::npos || all.substr(close + 2, 1) == "Z")
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Absolute path of this test's temporary directory.
  std::string dir_;
};

TEST_F(ExecTest, CapturesStdoutAndStderrApart) {
  // With sh -c, the word after the script becomes $0, so "a", "b c" and "" arrive as $1 to $3, and
  // the empty argument shows up as the final "||".
  auto r = exec::Run(bg, {.Path = "sh",
                    .Args = {"-c", "echo out; echo err >&2; printf '%s|' \"$@\"", "sh", "a",
                             "b c", ""}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Stdout, "out\na|b c||");
  EXPECT_EQ(r->Stderr, "err\n");
}

TEST_F(ExecTest, ArgumentsReachTheProgramLiterally) {
  // None of these may be expanded, split or globbed, so they must reach the program without
  // passing through a shell.
  std::vector<std::string> args = {"%s\n", "$(id)", "`id`", "*", "; echo hi", "$HOME",
                                   "a'b\"c", "line1\nline2", "a\\b"};
  auto r = exec::Run(bg, {.Path = "/usr/bin/printf", .Args = args});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string want;
  // args[0] is the format "%s\n", which printf reuses for each remaining argument, so each one
  // comes back on its own line.
  for (size_t i = 1; i < args.size(); ++i) want += args[i] + "\n";
  // printf interprets escapes in its format only, not in the arguments.
  EXPECT_EQ(r->Stdout, want);
}

TEST_F(ExecTest, StdinFromBytesFileOrNothing) {
  // Nine bytes including a NUL, 0xff and a newline; the explicit length keeps the NUL.
  std::string bytes("bin\0ary\xff\n", 9);
  auto fromBytes = exec::Run(bg, {.Path = "cat", .Stdin = bytes});
  ASSERT_TRUE(fromBytes.has_value());
  EXPECT_EQ(fromBytes->Stdout, bytes);

  // An empty but present Stdin reaches the child as immediate end of input.
  auto empty = exec::Run(bg, {.Path = "cat", .Stdin = std::string()});
  ASSERT_TRUE(empty.has_value());  // EOF at once, no hang
  EXPECT_EQ(empty->Stdout, "");

  std::ofstream(path("msg.eml"), std::ios::binary) << "Subject: x\r\n\r\nbody\r\n";
  // StdinFile feeds the file's bytes unchanged, including the CRLF line endings.
  auto fromFile = exec::Run(bg, {.Path = "cat", .StdinFile = path("msg.eml")});
  ASSERT_TRUE(fromFile.has_value());
  EXPECT_EQ(fromFile->Stdout, "Subject: x\r\n\r\nbody\r\n");

  auto none = exec::Run(bg, {.Path = "cat"});  // /dev/null
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Stdout, "");

  testing::StandIns bin;
  bin.Add("sendmail");
  // The stdin file is opened before anything starts, so a missing one fails with the open error
  // and the recorder sees no call.
  auto missing = exec::Run(bg, {.Path = "sendmail", .StdinFile = path("gone.eml")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + path("gone.eml") + ": no such file or directory");
  EXPECT_TRUE(bin.Calls().empty());  // nothing was started
}

TEST_F(ExecTest, LargeStreamsInBothDirectionsDoNotDeadlock) {
  // 10 MiB filled with a cycle of 23 letters, so a dropped or misordered chunk changes the
  // content.
  std::string big(10 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  // The child writes 10 MB to each of stdout and stderr while we still feed
  // it: pipes fill up unless all three are served at once.
  auto r = exec::Run(bg, {.Path = "sh", .Args = {"-c", "tee /dev/stderr"}, .Stdin = big});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // EXPECT_TRUE on == rather than EXPECT_EQ keeps gtest from printing 10 MiB on failure; only the
  // size is streamed.
  EXPECT_TRUE(r->Stdout == big) << r->Stdout.size();
  EXPECT_TRUE(r->Stderr == big) << r->Stderr.size();
}

TEST_F(ExecTest, ChildThatIgnoresStdinIsNoError) {
  // Writing to a pipe nobody reads raises SIGPIPE; it must not end us.
  auto r = exec::Run(bg, {.Path = "true", .Stdin = std::string(4 << 20, 'x')});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ExitCode, 0);
}

TEST_F(ExecTest, NonZeroExitCarriesOutputAndStderr) {
  auto r = exec::Run(bg, {.Path = "sh",
                    .Args = {"-c", "echo partial; printf '  postmap: fatal: bad map\\n\\n' >&2; exit 3"}});
  // A non-zero exit is a failure, yet RunError still carries the exit code and both streams.
  ASSERT_FALSE(r.has_value());
  const RunError& e = r.error();
  EXPECT_EQ(e.Text(), "exit status 3");
  EXPECT_TRUE(e.Is(kExitError));
  EXPECT_EQ(e.Out().ExitCode, 3);
  EXPECT_EQ(e.Out().Stdout, "partial\n");
  // TrimmedStderr drops the leading blanks and trailing newlines around the captured stderr.
  EXPECT_EQ(e.TrimmedStderr(), "postmap: fatal: bad map");
  // WithStderr gives an Error whose text adds the trimmed stderr in parentheses. Wrapf then adds
  // its prefix as usual, and kExitError is kept.
  Error wrapped = e.WithStderr().Wrapf("postmap {}", "hash:/etc/orvane/postfix.d/transport");
  EXPECT_EQ(wrapped.Text(),
            "postmap hash:/etc/orvane/postfix.d/transport: exit status 3 (postmap: fatal: bad map)");
  EXPECT_TRUE(wrapped.Is(kExitError));

  // A plain Result<Output> still takes it, as an Error.
  Result<Output> plain = exec::Run(bg, {.Path = "false"});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(), "exit status 1");
}

TEST_F(ExecTest, EndedBySignal) {
  // The shell kills itself with SIGTERM, so there is no exit status: the text names the signal and
  // ExitCode is -1.
  auto r = exec::Run(bg, {.Path = "sh", .Args = {"-c", "kill -TERM $$"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signal: terminated");
  EXPECT_TRUE(r.error().Is(kExitError));
  EXPECT_EQ(r.error().Out().ExitCode, -1);
}

TEST_F(ExecTest, ProgramNotFound) {
  // A bare name is searched for on PATH, and finding nothing gives kNotFound.
  auto r = exec::Run(bg, {.Path = "orvane-no-such-program"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "exec: \"orvane-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(r.error().Is(kNotFound));

  // A name containing a slash is not searched for. The exec failure is reported as fork/exec with
  // the errno text, and it is not kNotFound.
  auto abs = exec::Run(bg, {.Path = "/nonexistent/postmap"});
  ASSERT_FALSE(abs.has_value());
  EXPECT_EQ(abs.error().Text(), "fork/exec /nonexistent/postmap: no such file or directory");
  EXPECT_FALSE(abs.error().Is(kNotFound));

  // The script is written without chmod, so it has no execute bit and exec reports permission
  // denied.
  std::ofstream(path("script")) << "#!/bin/sh\necho hi\n";
  auto noExec = exec::Run(bg, {.Path = path("script")});
  ASSERT_FALSE(noExec.has_value());
  EXPECT_EQ(noExec.error().Text(), "fork/exec " + path("script") + ": permission denied");
}

TEST_F(ExecTest, LookPathSkipsWhatCannotRun) {
  testing::StandIns bin;
  // Not executable, and a directory, both named like the program: skipped
  // in favour of the real one further down PATH.
  std::ofstream(bin.BinDir() + "/cat") << "#!/bin/sh\n";
  stdfs::create_directory(bin.BinDir() + "/env");
  // LookPath searches past BinDir, which StandIns puts first on PATH, until it finds an executable
  // that is not a directory.
  EXPECT_EQ(LookPath("cat").value(), "/usr/bin/cat");
  EXPECT_EQ(LookPath("env").value(), "/usr/bin/env");
  bin.Add("postconf");
  EXPECT_EQ(LookPath("postconf").value(), bin.PathOf("postconf"));
  // A name containing a slash is returned as is when it exists; a missing one reports the stat
  // error inside the exec message.
  EXPECT_EQ(LookPath("/usr/bin/cat").value(), "/usr/bin/cat");
  EXPECT_EQ(LookPath("/nonexistent/x").error().Text(),
            "exec: \"/nonexistent/x\": stat /nonexistent/x: no such file or directory");
}

TEST_F(ExecTest, ProgramFoundRelativeToWorkingDirectoryIsRefused) {
  testing::StandIns bin;  // restores PATH afterwards
  std::ofstream(path("tool")) << "#!/bin/sh\n";
  ::chmod(path("tool").c_str(), 0755);
  auto cwd = stdfs::current_path();
  // Moving into dir_ makes "tool" reachable through the empty PATH entry.
  stdfs::current_path(dir_);
  ::setenv("PATH", ":/usr/bin", 1);  // the empty entry means "."
  // Run refuses the match found through the current directory instead of executing it.
  auto r = exec::Run(bg, {.Path = "tool"});
  ::setenv("PATH", "", 1);
  // With PATH set to the empty string, LookPath finds nothing, not even in the current directory.
  auto none = LookPath("tool");
  // The working directory is restored before the assertions, so a failing ASSERT cannot leave the
  // process inside dir_.
  stdfs::current_path(cwd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "exec: \"tool\": cannot run executable found relative to current directory");
  ASSERT_FALSE(none.has_value());  // an empty PATH has no entries at all
  EXPECT_TRUE(none.error().Is(kNotFound));
}

TEST_F(ExecTest, ExtraEnvironmentAddsAndOverrides) {
  ::setenv("ORVANE_EXEC_INHERITED", "yes", 1);
  ::setenv("ORVANE_EXEC_REPLACED", "old", 1);
  // Env entries are added on top of the inherited environment; a name already present is replaced,
  // and values may contain spaces.
  auto r = exec::Run(bg, {.Path = "env",
                    .Env = {"ORVANE_EXEC_REPLACED=new", "LANG=C", "ORVANE_EXEC_SPACE=a b",
                            "LC_ALL=C"}});
  ::unsetenv("ORVANE_EXEC_INHERITED");
  ::unsetenv("ORVANE_EXEC_REPLACED");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> lines;
  std::istringstream in(r->Stdout);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_THAT(lines, Contains("ORVANE_EXEC_INHERITED=yes"));
  EXPECT_THAT(lines, Contains("ORVANE_EXEC_SPACE=a b"));
  EXPECT_THAT(lines, Contains("LANG=C"));
  EXPECT_THAT(lines, Contains("LC_ALL=C"));
  // Exactly one REPLACED line shows the old value was removed, not just followed by a second
  // entry.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](auto& l) { return l.starts_with("ORVANE_EXEC_REPLACED="); }),
            1);
  EXPECT_THAT(lines, Contains("ORVANE_EXEC_REPLACED=new"));
}

TEST_F(ExecTest, WorkingDirectory) {
  // Dir sets the child's working directory, which pwd prints.
  auto r = exec::Run(bg, {.Path = "pwd", .Dir = dir_});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Stdout, dir_ + "\n");
  // A missing Dir fails with the chdir error, naming the directory.
  auto bad = exec::Run(bg, {.Path = "pwd", .Dir = path("missing")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "chdir " + path("missing") + ": no such file or directory");
}

TEST_F(ExecTest, OnlyStdioIsInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // test -e on /proc/self/fd/N succeeds only when the child has descriptor N open.
  auto probe = [](int fd) {
    return exec::Run(bg, {.Path = "test", .Args = {"-e", "/proc/self/fd/" + std::to_string(fd)}});
  };
  // The probe runs before the close, so the descriptor is still open here, and exit status 1 shows
  // the child did not receive it.
  auto hidden = probe(leaked);
  ::close(leaked);
  // Descriptor 2, stderr, is inherited, which shows the probe itself works.
  EXPECT_TRUE(probe(2).has_value());
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().Text(), "exit status 1");
}

TEST_F(ExecTest, DeadlineKillsAndReaps) {
  // One second leaves the shell time to write its pid and print, and is far shorter than the 30s
  // sleep.
  auto ctx = Context::WithTimeout(bg, 1s);
  auto r = exec::Run(ctx, {.Path = "sh",
                     .Args = {"-c", "echo $$ > " + path("pid") + "; echo started; exec sleep 30"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signal: killed");  // not "exit status 0": it was killed
  // The error carries the context's kind together with kExitError.
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
  EXPECT_TRUE(r.error().Is(kExitError));
  EXPECT_EQ(r.error().Out().Stdout, "started\n");  // output up to the kill is kept
  EXPECT_EQ(r.error().Out().ExitCode, -1);
  pid_t pid = readPid(path("pid"));
  ASSERT_GT(pid, 0);
  // Reaped: not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ExecTest, CancelKillsTheWholeProcessGroup) {
  auto ctx = Context::WithCancel(bg);
  // The cancel comes only after the grandchild's pid file exists, so the background sleep is
  // already running when the kill arrives.
  std::thread canceller([&] {
    readPid(path("grandchild"));
    ctx.Cancel();
  });
  auto r = exec::Run(ctx, {.Path = "sh",
                     .Args = {"-c", "sleep 30 & echo $! > " + path("grandchild") + "; wait"}});
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "signal: killed");
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_FALSE(r.error().Is(kDeadlineExceeded));
  pid_t grandchild = readPid(path("grandchild"));
  ASSERT_GT(grandchild, 0);
  // stopsRunning also accepts a zombie, since the grandchild's parent is gone and reaping it falls
  // outside Run.
  EXPECT_TRUE(stopsRunning(grandchild));
}

TEST_F(ExecTest, LeftoverHoldingTheOutputEndsWithTheContext) {
  // The child exits at once, but what it left running keeps stdout open:
  // the output is incomplete until the context ends, which is then the error.
  auto ctx = Context::WithTimeout(bg, 500ms);
  auto r = exec::Run(ctx, {.Path = "sh",
                     .Args = {"-c", "sleep 30 & echo $! > " + path("left") + "; echo hi"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
  EXPECT_EQ(r.error().Out().Stdout, "hi\n");
  // The shell itself exited with 0; the failure comes from the context, not from the exit.
  EXPECT_EQ(r.error().Out().ExitCode, 0);
  pid_t left = readPid(path("left"));
  ASSERT_GT(left, 0);
  // The leftover sleep is killed once the deadline ends the run.
  EXPECT_TRUE(stopsRunning(left));
}

TEST_F(ExecTest, EndedContextStartsNothing) {
  testing::StandIns bin;
  bin.Add("postmap");
  auto ctx = Context::WithCancel(bg);
  ctx.Cancel();
  // Run checks the context before starting anything, so the error is the context's own and no call
  // is recorded.
  auto r = exec::Run(ctx, {.Path = "postmap", .Args = {"hash:/x"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_TRUE(bin.Calls().empty());
}

TEST_F(ExecTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> ts;
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      // Each run gets its own stdin length and tag, so output crossing between runs would change
      // the recorded size or suffix.
      auto r = exec::Run(bg, {.Path = "sh",
                        .Args = {"-c", "cat; printf ' %s' \"$1\"; printf e%s \"$1\" >&2", "sh",
                                 std::to_string(i)},
                        .Stdin = std::string(100000 + i, 'x')});
      // got holds the stdout size, its last two characters and stderr. For i = 3 that is "100005
      // 3e3": 100003 bytes from cat plus " 3", then "e3" from stderr.
      if (r) got[i] = std::to_string(r->Stdout.size()) + r->Stdout.substr(r->Stdout.size() - 2) +
                      r->Stderr;
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(got[i], std::to_string(100000 + i + 2) + " " + std::to_string(i) + "e" +
                          std::to_string(i));
}

TEST_F(ExecTest, StartDoesNotWait) {
  testing::StandIns bin;
  // Script makes each recorded call sleep 0.2s, so the calls are still busy after Start returns.
  bin.Add("setsid", {.Stdout = "ignored\n", .Script = "sleep 0.2"});
  std::ofstream(path("in")) << "script input";
  ASSERT_TRUE(Start({.Path = "setsid",
                     .Args = {"bash", "/tmp/orvane-upgrade.sh"},
                     .Env = {"ORVANE_MARK=1"}})
                  .has_value());
  ASSERT_TRUE(Start({.Path = "setsid", .Args = {"second"}, .StdinFile = path("in")}).has_value());
  // Start does not wait for the child, so the test polls until both calls are recorded.
  ASSERT_TRUE(bin.WaitForCalls("setsid", 2));
  auto calls = bin.CallsTo("setsid");
  ASSERT_EQ(calls.size(), 2u);
  // Either may have started first.
  if (calls[0].Args.at(0) == "second") std::swap(calls[0], calls[1]);
  EXPECT_THAT(calls[0].Argv(), ElementsAre("setsid", "bash", "/tmp/orvane-upgrade.sh"));
  // Without any stdin option the child reads empty input.
  EXPECT_EQ(calls[0].Stdin, "");
  EXPECT_EQ(calls[0].Getenv("ORVANE_MARK"), "1");
  EXPECT_EQ(calls[1].Stdin, "script input");

  // The program is looked up before Start returns, so a missing one fails right away with
  // kNotFound.
  auto missing = Start({.Path = "orvane-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kNotFound));
}

// The recording stand-ins used by the tests of everything that runs
// outside programs.
TEST_F(ExecTest, StandInsRecordCallsAndAnswerAsTold) {
  const char* before = std::getenv("PATH");
  // getenv returns null when PATH is unset, so that case becomes an empty string for the
  // comparisons.
  std::string pathBefore = before != nullptr ? before : "";
  {
    testing::StandIns bin;
    // While bin lives, its BinDir is put in front of the previous PATH.
    EXPECT_EQ(std::string(std::getenv("PATH")), bin.BinDir() + ":" + pathBefore);
    bin.Add("sudo");
    // Options set the exit code, stdout and stderr a recorded program answers with, or give a
    // shell Script to run instead.
    bin.Add("postmap", {.ExitCode = 1, .Stderr = "postmap: fatal: open database\n"});
    bin.Add("postconf", {.Script = "case \"$2\" in myhostname) echo mx.example.org;; "
                                   "*) echo \"postconf: warning: $2: unknown\" >&2; exit 2;; esac"});
    bin.Add("sendmail", {.Stdout = "queued\n"});

    ASSERT_TRUE(exec::Run(bg, {.Path = "sudo", .Args = {"-n", "postfix", "reload"}}).has_value());
    auto pm = exec::Run(bg, {.Path = "postmap", .Args = {"hash:/etc/orvane/postfix.d/transport"}});
    ASSERT_FALSE(pm.has_value());
    EXPECT_EQ(pm.error().WithStderr().Wrapf("postmap {}", "/etc/orvane/postfix.d/transport").Text(),
              "postmap /etc/orvane/postfix.d/transport: exit status 1 "
              "(postmap: fatal: open database)");
    EXPECT_EQ(exec::Run(bg, {.Path = "postconf", .Args = {"-h", "myhostname"}})->Stdout,
              "mx.example.org\n");
    auto unknown = exec::Run(bg, {.Path = "postconf", .Args = {"-h", "nope"}});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().WithStderr().Text(),
              "exit status 2 (postconf: warning: nope: unknown)");
    std::string mail = "From: a@b\n\nline with 'quotes' and \"more\"\n.\n";
    auto sm = exec::Run(bg, {.Path = "sendmail",
                       .Args = {"-i", "--", "user name@example.org", "$(id)\nx"},
                       .Env = {"LANG=C"},
                       .Stdin = mail,
                       .Dir = dir_});
    ASSERT_TRUE(sm.has_value());
    EXPECT_EQ(sm->Stdout, "queued\n");

    auto calls = bin.Calls();
    // Calls lists all five runs in the order they were made, including the failing ones.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_THAT(calls[0].Argv(), ElementsAre("sudo", "-n", "postfix", "reload"));
    // Line renders the argument vector with each word quoted.
    EXPECT_EQ(calls[0].Line(), "\"sudo\" \"-n\" \"postfix\" \"reload\"");
    EXPECT_THAT(calls[1].Argv(), ElementsAre("postmap", "hash:/etc/orvane/postfix.d/transport"));
    EXPECT_EQ(calls[1].Stdin, "");
    EXPECT_THAT(calls[4].Argv(),
                ElementsAre("sendmail", "-i", "--", "user name@example.org", "$(id)\nx"));
    EXPECT_EQ(calls[4].Stdin, mail);
    EXPECT_EQ(calls[4].Getenv("LANG"), "C");
    // Getenv returns an empty string for a variable the call did not have.
    EXPECT_EQ(calls[4].Getenv("ORVANE_UNSET"), "");
    EXPECT_EQ(calls[4].Dir, dir_);
    EXPECT_TRUE(calls[4].Finished);
    EXPECT_EQ(bin.CallsTo("postconf").size(), 2u);

    // Clear empties the call record.
    bin.Clear();
    EXPECT_TRUE(bin.Calls().empty());
    // Replacing a stand-in changes its answer.
    bin.Add("sudo", {.ExitCode = 1, .Stderr = "sudo: a password is required\n"});
    auto denied = exec::Run(bg, {.Path = "sudo", .Args = {"-n", "systemctl", "reload", "rspamd.service"}});
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().TrimmedStderr(), "sudo: a password is required");
    // Only the call made after Clear is counted.
    EXPECT_EQ(bin.Calls().size(), 1u);
  }
  // Leaving the scope restores PATH exactly as it was.
  EXPECT_EQ(std::string(std::getenv("PATH")), pathBefore);
  // After the scope, no lookup of the name may resolve into the helper's directory.
  EXPECT_FALSE(LookPath("postmap").has_value() &&
               LookPath("postmap")->find("orvane-standins") != std::string::npos);
}

}  // namespace
}  // namespace orvane::platform::exec
