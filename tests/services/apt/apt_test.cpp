// Package work with recording stand-ins for apt-get, apt, systemctl,
// systemd-run and setsid on PATH, and the two files in a temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/services/apt/apt.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::apt {

// Found by argument-dependent lookup, so outside the unnamed namespace.
bool operator==(const OsPackage& a, const OsPackage& b) {
  // Compares all four fields so EXPECT_EQ can compare package vectors; PrintTo below makes gtest
  // print readable values when they differ.
  return a.Name == b.Name && a.Installed == b.Installed && a.Available == b.Available &&
         a.RebootRequired == b.RebootRequired;
}
// gtest calls this to print an OsPackage in failure messages, marking packages that need a reboot.
void PrintTo(const OsPackage& p, std::ostream* os) {
  *os << "{" << p.Name << " " << p.Installed << " -> " << p.Available << (p.RebootRequired ? " reboot" : "") << "}";
}

namespace {

using orvane::testing::ReadFile;
using orvane::testing::StandIns;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
using Strings = std::vector<std::string>;

// lstat reports a symbolic link as itself rather than its target. A failed call is recorded as a
// test failure, and a zeroed stat is returned.
struct stat statOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}


// As `apt list --upgradable` prints it under LANG=C.
const std::string kListing =
    "Listing... Done\n"
    "orvane-api/bookworm 0.2.0-1 amd64 [upgradable from: 0.1.0-1]\n"
    "linux-image-amd64/stable-security 6.1.99-1 amd64 [upgradable from: 6.1.94-1]\n"
    "libc6/stable 2.36-9+deb12u7 amd64 [upgradable from: 2.36-9+deb12u4]\n"
    "systemd-timesyncd/stable 252.26-1~deb12u2 amd64 [upgradable from:252.22-1~deb12u1]\n"
    "tzdata/stable-updates,stable-security 2024a-0+deb12u1 all [upgradable from:   2023c-5+deb12u1  ]\n"
    "N: There is 1 additional version. Please use the '-a' switch to see it\n";

// Installed comes from the bracket and Available from the third field. Any amount of space after
// "from:", including none, is tolerated, as the timesyncd and tzdata lines show, and the header
// and "N:" lines are dropped.
TEST(ParseListUpgradable, RealListerLines) {
  auto got = ParseListUpgradable(kListing);
  std::vector<OsPackage> want = {
      {"orvane-api", "0.1.0-1", "0.2.0-1", false},
      {"linux-image-amd64", "6.1.94-1", "6.1.99-1", true},
      {"libc6", "2.36-9+deb12u4", "2.36-9+deb12u7", true},
      {"systemd-timesyncd", "252.22-1~deb12u1", "252.26-1~deb12u2", true},
      {"tzdata", "2023c-5+deb12u1", "2024a-0+deb12u1", false},
  };
  EXPECT_EQ(got, want);
}

TEST(ParseListUpgradable, SkippedLines) {
  const char* lines[] = {
      "Listing...",
      "",
      "   ",
      "WARNING: apt does not have a stable CLI interface. Use with caution in scripts.",
      "orvane/bookworm 0.2.0 amd64",                             // no bracket part
      "orvane bookworm 0.2.0 amd64 [upgradable from: 0.1.0]",    // no suite
      "orvane/bookworm 0.2.0 amd64 [upgradable from: 0.1.0] x",  // bracket not last
      "orvane/bookworm 0.2.0 [upgradable from: 0.1.0]",          // no architecture
  };
  // Each of these lines breaks the shape "name/suite version arch [upgradable from: old]" or is
  // not a package line, so none yields a package.
  for (const char* l : lines) EXPECT_TRUE(ParseListUpgradable(l).empty()) << l;
  // Surrounding white space and CRLF endings are trimmed away.
  EXPECT_EQ(ParseListUpgradable("  orvane/x 2 all [upgradable from: 1]\r\n"),
            (std::vector<OsPackage>{{"orvane", "1", "2", false}}));
  // The name ends at the first "/".
  EXPECT_EQ(ParseListUpgradable("a/b/c 2 all [upgradable from: 1]"),
            (std::vector<OsPackage>{{"a", "1", "2", false}}));
  // Empty input gives an empty list, not an error.
  EXPECT_TRUE(ParseListUpgradable("").empty());
}

TEST(ParseListUpgradable, RebootRule) {
  // The cases pin the boundary: linux-image, linux-headers, libc6 and systemd names need a reboot,
  // but linux-base and libc-bin do not, so the rule is not a bare "linux-" or "libc" prefix.
  EXPECT_TRUE(rebootRequired("linux-image-6.1.0-21-amd64"));
  EXPECT_TRUE(rebootRequired("linux-headers-amd64"));
  EXPECT_TRUE(rebootRequired("libc6-dev"));
  EXPECT_TRUE(rebootRequired("systemd"));
  EXPECT_FALSE(rebootRequired("linux-base"));
  EXPECT_FALSE(rebootRequired("libc-bin"));
  EXPECT_FALSE(rebootRequired("orvane-api"));
}

TEST(ListUpgradable, RefreshesThenListsInTheCLocale) {
  StandIns bin;
  // apt-get update exits with 100, yet listing still succeeds: a failed refresh is not returned as
  // an error.
  bin.Add("apt-get", {.ExitCode = 100, .Stderr = "E: could not get lock\n"});
  bin.Add("apt", {.Stdout = kListing, .Stderr = "WARNING: apt does not have a stable CLI interface.\n"});
  auto got = ListUpgradable(Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 5u);
  auto calls = bin.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Argv(), (Strings{"apt-get", "update", "-qq"}));
  EXPECT_EQ(calls[1].Argv(), (Strings{"apt", "list", "--upgradable"}));
  // The lister runs with LANG and LC_ALL set to C, so its output takes the form the parser reads.
  // The warning on stderr does not count as a failure.
  EXPECT_EQ(calls[1].Getenv("LANG"), "C");
  EXPECT_EQ(calls[1].Getenv("LC_ALL"), "C");
}

TEST(ListUpgradable, ListerFailure) {
  StandIns bin;
  bin.Add("apt-get");
  bin.Add("apt", {.ExitCode = 100, .Stderr = "E: boom\n"});
  auto got = ListUpgradable(Context::Background());
  ASSERT_FALSE(got);
  // The error names the command and its exit status but not apt's stderr.
  EXPECT_EQ(got.error().Text(), "apt list --upgradable: exit status 100");
  // Nothing upgradable is an empty list, not an error.
  bin.Add("apt", {.Stdout = "Listing... Done\n"});
  got = ListUpgradable(Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->empty());
}

class Upgrade : public ::testing::Test {
 protected:
  // gtest builds the fixture anew for each test, so each test has its own folder, and both paths
  // point into it.
  TempDir dir{"orvane-apt"};
  Files files{.Script = dir / "orvane-upgrade.sh", .AutoUpdate = dir / "52orvane-auto-updates"};
};

TEST_F(Upgrade, ScriptAndSystemdRun) {
  StandIns bin;
  // reset-failed exiting with 1 for a unit that is not loaded does not stop the trigger.
  bin.Add("systemctl", {.ExitCode = 1, .Stderr = "Unit orvane-upgrade.service not loaded.\n"});
  bin.Add("systemd-run", {.Stderr = "Running as unit: orvane-upgrade.service\n"});
  bin.Add("setsid");
  ASSERT_TRUE(TriggerUpgrade(Context::Background(), files));

  EXPECT_EQ(ReadFile(files.Script),
            "#!/bin/bash\n"
            "set -e\n"
            "export DEBIAN_FRONTEND=noninteractive\n"
            "apt-get update -qq || true\n"
            "# Upgrade only orvane-* packages so a system-wide \"apt upgrade\" is\n"
            "# a separate admin decision.\n"
            "apt-get install -y --only-upgrade \\\n"
            "    orvane orvane-api orvane-ui orvane-sandbox || true\n"
            "# Log for the operator.\n"
            "journalctl -u orvane-upgrade.service -n 0 --no-pager >/dev/null 2>&1 || true\n");
  // A newly written script gets mode 0755, with no setuid, setgid or sticky bits.
  EXPECT_EQ(statOf(files.Script).st_mode & 07777, 0755u);
  auto calls = bin.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // reset-failed runs first, clearing any failed state under the unit name before systemd-run
  // starts a unit with that same name. setsid is not called when systemd-run succeeds, since only
  // two calls are recorded.
  EXPECT_EQ(calls[0].Argv(), (Strings{"systemctl", "reset-failed", "orvane-upgrade.service"}));
  EXPECT_EQ(calls[1].Argv(), (Strings{"systemd-run", "--unit=orvane-upgrade.service", "--collect",
                                      "--description=Orvane Upgrade", "bash", files.Script}));

  // The script is valid bash.
  auto check = std::system(("/bin/bash -n " + files.Script).c_str());
  EXPECT_EQ(check, 0);
}

TEST_F(Upgrade, SystemdRunFailingFallsBackToSetsid) {
  StandIns bin;
  bin.Add("systemctl");
  bin.Add("systemd-run", {.ExitCode = 1, .Stderr = "Failed to start transient service unit: Unit orvane-upgrade.service already exists.\n"});
  bin.Add("setsid");
  ASSERT_TRUE(TriggerUpgrade(Context::Background(), files));
  // The test waits for the setsid call instead of reading Calls at once, so that call may be
  // recorded after TriggerUpgrade returns.
  ASSERT_TRUE(bin.WaitForCalls("setsid", 1));
  auto calls = bin.CallsTo("setsid");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Argv(), (Strings{"setsid", "bash", files.Script}));
}

TEST_F(Upgrade, SystemdRunMissingFallsBackToSetsid) {
  StandIns bin;
  bin.Add("systemctl");
  bin.Add("setsid");
  // Only the stand-ins on PATH: the machine's own systemd-run is out of reach.
  ::setenv("PATH", bin.BinDir().c_str(), 1);
  ASSERT_TRUE(TriggerUpgrade(Context::Background(), files));
  ASSERT_TRUE(bin.WaitForCalls("setsid", 1));
  EXPECT_EQ(bin.CallsTo("setsid").at(0).Argv(), (Strings{"setsid", "bash", files.Script}));
  // systemctl is still called once even though systemd-run is missing.
  EXPECT_EQ(bin.CallsTo("systemctl").size(), 1u);
}

TEST_F(Upgrade, NeitherStarterAvailable) {
  StandIns bin;
  ::setenv("PATH", bin.BinDir().c_str(), 1);
  auto st = TriggerUpgrade(Context::Background(), files);
  ASSERT_FALSE(st);
  // With systemctl, systemd-run and setsid all absent, only the failed setsid lookup is reported,
  // under the "setsid fallback failed" prefix.
  EXPECT_EQ(st.error().Text(), "setsid fallback failed: exec: \"setsid\": executable file not found in $PATH");
}

TEST_F(Upgrade, ScriptWriteFailure) {
  StandIns bin;
  bin.Add("systemd-run");
  // The parent folder does not exist, so writing fails before any program runs, as the empty call
  // list shows.
  files.Script = dir / "missing/orvane-upgrade.sh";
  auto st = TriggerUpgrade(Context::Background(), files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write upgrade script: open " + files.Script + ": no such file or directory");
  EXPECT_TRUE(bin.Calls().empty());
}

TEST_F(Upgrade, OwnScriptIsRewrittenInPlace) {
  StandIns bin;
  bin.Add("systemctl");
  bin.Add("systemd-run");
  // The old content is longer than the script, so the whole-file comparison below also checks that
  // the file is cut to the new length.
  WriteFile(files.Script, "old content that is longer than the script itself ... " + std::string(2000, '#'));
  ::chmod(files.Script.c_str(), 0700);
  ino_t before = statOf(files.Script).st_ino;
  ASSERT_TRUE(TriggerUpgrade(Context::Background(), files));
  EXPECT_EQ(ReadFile(files.Script), kUpgradeScript);
  // The inode is unchanged, so the file is rewritten in place. The test created the file itself
  // with mode 0700, and that mode is kept.
  EXPECT_EQ(statOf(files.Script).st_ino, before);
  EXPECT_EQ(statOf(files.Script).st_mode & 07777, 0700u);  // an existing file keeps its mode
}

// The script lies in a world-writable folder and runs with our rights: a
// file that someone else could change, or a link, is never written through.
TEST_F(Upgrade, ForeignFilesAtTheScriptPathAreReplaced) {
  StandIns bin;
  bin.Add("systemctl");
  bin.Add("systemd-run");

  // A link to a file elsewhere: the target stays untouched.
  const std::string target = dir / "target";
  WriteFile(target, "precious\n");
  // After a symbolic link at the script path, the target keeps its content and the path becomes a
  // regular file: the link itself was replaced, not followed.
  std::filesystem::create_symlink(target, files.Script);
  ASSERT_TRUE(TriggerUpgrade(Context::Background(), files));
  EXPECT_EQ(ReadFile(target), "precious\n");
  EXPECT_TRUE(S_ISREG(statOf(files.Script).st_mode));
  EXPECT_EQ(ReadFile(files.Script), kUpgradeScript);

  // A file others may write.
  std::filesystem::remove(files.Script);
  WriteFile(files.Script, "echo pwned\n");
  ::chmod(files.Script.c_str(), 0666);
  ASSERT_TRUE(TriggerUpgrade(Context::Background(), files));
  // A file that others may write is not kept: its content is replaced and its mode reset to 0755,
  // unlike the 0700 file above.
  EXPECT_EQ(statOf(files.Script).st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(files.Script), kUpgradeScript);

  // A hard link to another file.
  std::filesystem::remove(files.Script);
  WriteFile(target, "precious\n");
  ::chmod(target.c_str(), 0755);
  // The hard-linked target keeps its content, and the script path ends with a link count of 1, so
  // it is now a separate file.
  std::filesystem::create_hard_link(target, files.Script);
  ASSERT_TRUE(TriggerUpgrade(Context::Background(), files));
  EXPECT_EQ(ReadFile(target), "precious\n");
  EXPECT_EQ(statOf(files.Script).st_nlink, 1u);

  // Another user's file (needs root to arrange).
  if (::geteuid() == 0) {
    std::filesystem::remove(files.Script);
    WriteFile(files.Script, "echo pwned\n");
    ::chmod(files.Script.c_str(), 0755);
    ASSERT_EQ(::chown(files.Script.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(TriggerUpgrade(Context::Background(), files));
    EXPECT_EQ(statOf(files.Script).st_uid, 0u);
    EXPECT_EQ(ReadFile(files.Script), kUpgradeScript);
  }
}

TEST_F(Upgrade, AutoUpdateSwitch) {
  // The flag is read from the file's existence alone, so a missing file means off.
  EXPECT_FALSE(AutoUpdateEnabled(files));
  ASSERT_TRUE(SetAutoUpdate(true, files));
  EXPECT_TRUE(AutoUpdateEnabled(files));
  EXPECT_EQ(ReadFile(files.AutoUpdate),
            "// Generated by orvane-api. Toggled via POST /api/v1/system/auto-update.\n"
            "Unattended-Upgrade::Package-Whitelist {\n"
            "    \"orvane\";\n"
            "    \"orvane-api\";\n"
            "    \"orvane-ui\";\n"
            "    \"orvane-sandbox\";\n"
            "};\n");
  // The written file gets mode 0644.
  EXPECT_EQ(statOf(files.AutoUpdate).st_mode & 07777, 0644u);
  ASSERT_TRUE(SetAutoUpdate(false, files));
  EXPECT_FALSE(std::filesystem::exists(files.AutoUpdate));
  // Switching off when the file is already gone still succeeds.
  ASSERT_TRUE(SetAutoUpdate(false, files));  // already gone
  // Only the file's existence counts.
  WriteFile(files.AutoUpdate, "");
  EXPECT_TRUE(AutoUpdateEnabled(files));

  // Missing parent folders are not created; the error names the path and the operating system's
  // reason.
  files.AutoUpdate = dir / "no/such/dir/file";
  auto st = SetAutoUpdate(true, files);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(files.AutoUpdate), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("no such file or directory"), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace orvane::apt
