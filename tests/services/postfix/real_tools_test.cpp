// The generator with the real postmap and postconf. Both read
// /etc/postfix/main.cf, so each test runs them inside a private mount
// namespace in which a test folder is /etc/postfix; the machine's own
// /etc/postfix is never written. sudo stays a recording stand-in.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/exec/exec.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "internal/services/postfix/generator.hpp"
#include "tests/services/postfix/real_postfix.hpp"
#include "tests/services/postfix/testutil.hpp"
#include "tests/services/postfix/thread_mounts.hpp"
#include "tests/support/standins.hpp"

namespace orvane::postfix {
namespace {

namespace exec = platform::exec;
using orvane::postfixtest::MakeDomain;
using orvane::postfixtest::PostfixInstance;
using Strings = std::vector<std::string>;

// A configuration folder holding only main.cf (what postmap and postconf
// need), its time stamp set back so that the tools do not wait for it.
void writeConfig(const std::string& dir, const std::string& mainCf) {
  std::filesystem::create_directories(dir);
  orvane::postfixtest::WriteFile(dir + "/main.cf", mainCf);
  timeval past[2];
  ::gettimeofday(&past[0], nullptr);
  past[0].tv_sec -= 60;
  past[1] = past[0];
  ::utimes((dir + "/main.cf").c_str(), past);
}

// postmap -q / postconf -h inside the current namespace: the output without
// the trailing newline, or the exit status.
std::string run(const Context& ctx, const std::string& prog, Strings args) {
  auto r = exec::Run(ctx, {.Path = prog, .Args = std::move(args)});
  if (!r) return "<" + r.error().WithStderr().Text() + ">";
  std::string out = r->Stdout;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class RealToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PostfixInstance::Installed()) GTEST_SKIP() << "Postfix is not installed";
    hostMainCfExisted = std::filesystem::exists("/etc/postfix/main.cf");
    if (hostMainCfExisted) hostMainCf = orvane::postfixtest::ReadFile("/etc/postfix/main.cf");
    bin.Add("sudo");
  }
  void TearDown() override {
    if (::testing::Test::IsSkipped()) return;
    // The machine's main.cf is as it was.
    EXPECT_EQ(std::filesystem::exists("/etc/postfix/main.cf"), hostMainCfExisted);
    if (hostMainCfExisted) {
      EXPECT_EQ(orvane::postfixtest::ReadFile("/etc/postfix/main.cf"), hostMainCf);
    }
  }

  orvane::postfixtest::TempDir tmp;
  orvane::testing::StandIns bin;
  Context ctx = Context::Background();
  bool hostMainCfExisted = false;
  std::string hostMainCf;
};

TEST_F(RealToolsTest, PostmapCompilesTheGeneratedTransportMap) {
  writeConfig(tmp / "etc-postfix", "compatibility_level = 3.6\n");
  auto ns = orvane::postfixtest::ThreadMounts::Enter(
      orvane::testing::FixedPaths{}.Add("/etc/postfix", tmp / "etc-postfix"));
  ASSERT_TRUE(ns) << ns.error().Text();

  auto repo = std::make_shared<orvane::postfixtest::FakeDomainRepo>();
  repo->Set({MakeDomain("alpha.example", true), MakeDomain("bravo.example", true, "smtp:[192.0.2.10]:2525"),
             MakeDomain("charlie.example", true, "relay:[mx.charlie.example]"),
             MakeDomain("off.example", false, "smtp:[192.0.2.99]")});
  Generator gen;
  gen.Dir = tmp / "postfix.d";
  gen.Repo = repo;
  gen.PostmapBinary = "postmap";  // the real one, as orvane-api runs it
  if (!exec::LookPath("postmap")) gen.PostmapBinary = PostfixInstance::kPostmap;

  auto res = gen.Generate(ctx);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Touched, (Strings{"relay_domains", "transport"}));
  EXPECT_TRUE(res->Reloaded);

  EXPECT_TRUE(std::filesystem::exists(gen.Dir + "/transport.db"));
  EXPECT_FALSE(std::filesystem::exists(gen.Dir + "/relay_domains.db"));  // never compiled
  const std::string map = "hash:" + gen.Dir + "/transport";
  const std::string pm = PostfixInstance::kPostmap;
  EXPECT_EQ(run(ctx, pm, {"-q", "alpha.example", map}), ":");
  EXPECT_EQ(run(ctx, pm, {"-q", "bravo.example", map}), "smtp:[192.0.2.10]:2525");
  EXPECT_EQ(run(ctx, pm, {"-q", "charlie.example", map}), "relay:[mx.charlie.example]");
  EXPECT_EQ(run(ctx, pm, {"-q", "off.example", map}), "<exit status 1 ()>");
  // The whole map holds exactly the active domains (postmap -s lists it in
  // hash order).
  Strings entries;
  std::string all = run(ctx, pm, {"-s", map}) + "\n";
  for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    if (nl > pos) entries.push_back(all.substr(pos, nl - pos));
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (Strings{"alpha.example\t:", "bravo.example\tsmtp:[192.0.2.10]:2525",
                              "charlie.example\trelay:[mx.charlie.example]"}));

  // A later change is compiled into the same map.
  repo->Set({MakeDomain("alpha.example", true, "smtp:[192.0.2.20]")});
  res = gen.Generate(ctx);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(run(ctx, pm, {"-q", "alpha.example", map}), "smtp:[192.0.2.20]");
  EXPECT_EQ(run(ctx, pm, {"-q", "bravo.example", map}), "<exit status 1 ()>");
}

TEST_F(RealToolsTest, PostmapErrorTextFromTheRealTool) {
  // No main.cf in this /etc/postfix: postmap refuses to run.
  std::filesystem::create_directories(tmp / "empty-etc-postfix");
  auto ns = orvane::postfixtest::ThreadMounts::Enter(
      orvane::testing::FixedPaths{}.Add("/etc/postfix", tmp / "empty-etc-postfix"));
  ASSERT_TRUE(ns) << ns.error().Text();
  auto repo = std::make_shared<orvane::postfixtest::FakeDomainRepo>();
  repo->Set({MakeDomain("alpha.example", true)});
  Generator gen;
  gen.Dir = tmp / "postfix.d";
  gen.Repo = repo;
  gen.PostmapBinary = PostfixInstance::kPostmap;
  auto res = gen.Generate(ctx);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "postmap " + gen.Dir +
                                    "/transport: exit status 1 (postmap: fatal: open /etc/postfix/main.cf: No "
                                    "such file or directory)");
  EXPECT_TRUE(bin.CallsTo("sudo").empty());
}

TEST_F(RealToolsTest, ApplyMainCfWithTheRealPostconf) {
  const std::string cfg = tmp / "etc-postfix";
  writeConfig(cfg,
              "# site settings, kept by hand\n"
              "compatibility_level = 3.6\n"
              "myhostname = mx.example.org\n"
              "mynetworks = 127.0.0.0/8 10.0.0.0/8\n"
              "inet_interfaces = loopback-only\n"
              "relay_domains = /etc/orvane/postfix.d/relay_domains\n");
  auto ns = orvane::postfixtest::ThreadMounts::Enter(orvane::testing::FixedPaths{}.Add("/etc/postfix", cfg));
  ASSERT_TRUE(ns) << ns.error().Text();

  mailconfig::Config c;
  c.Hostname = "mx.example.org";                // as in main.cf
  c.ListenAddress = "0.0.0.0";                  // "all"
  c.MyNetworks = "127.0.0.0/8, 10.0.0.0/8";     // as in main.cf once normalised
  c.MessageSizeLimit = 10240000;                // Postfix's own default: nothing to write
  c.MaxRecipientsPerMessage = 50;
  c.MaxQueueLifetime = 259200;
  c.TLSMode = "encrypt";
  c.TLSMinVersion = "TLSv1.2";
  c.TLSCertPath = "/etc/ssl/certs/gw.pem";

  Generator gen;
  gen.PostmapBinary = PostfixInstance::kPostmap;  // postconf from the same folder
  auto r = gen.ApplyMainCf(ctx, c);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Changed, (Strings{"inet_interfaces", "maximal_queue_lifetime", "smtp_tls_protocols",
                                "smtp_tls_security_level", "smtpd_recipient_limit", "smtpd_tls_cert_file",
                                "smtpd_tls_protocols", "smtpd_tls_security_level"}));
  EXPECT_TRUE(r.Reloaded);
  ASSERT_EQ(bin.CallsTo("sudo").size(), 1u);
  EXPECT_EQ(bin.CallsTo("sudo")[0].Args, (Strings{"-n", "postfix", "reload"}));

  // Postfix reads the new values; the hand-written lines are still there.
  const std::string pc = PostfixInstance::kPostconf;
  EXPECT_EQ(run(ctx, pc, {"-h", "inet_interfaces"}), "all");
  EXPECT_EQ(run(ctx, pc, {"-h", "maximal_queue_lifetime"}), "259200s");
  EXPECT_EQ(run(ctx, pc, {"-h", "smtpd_tls_security_level"}), "encrypt");
  EXPECT_EQ(run(ctx, pc, {"-h", "smtp_tls_security_level"}), "may");
  EXPECT_EQ(run(ctx, pc, {"-h", "smtpd_tls_protocols"}), ">=TLSv1.2");
  EXPECT_EQ(run(ctx, pc, {"-h", "smtpd_recipient_limit"}), "50");
  EXPECT_EQ(run(ctx, pc, {"-h", "smtpd_tls_cert_file"}), "/etc/ssl/certs/gw.pem");
  const std::string mainCf = orvane::postfixtest::ReadFile(cfg + "/main.cf");
  EXPECT_NE(mainCf.find("# site settings, kept by hand\n"), std::string::npos) << mainCf;
  EXPECT_NE(mainCf.find("relay_domains = /etc/orvane/postfix.d/relay_domains\n"), std::string::npos) << mainCf;
  EXPECT_EQ(mainCf.find("message_size_limit"), std::string::npos) << mainCf;

  // The same record again: nothing to write, no reload.
  bin.Clear();
  auto again = gen.ApplyMainCf(ctx, c);
  ASSERT_FALSE(again.Err) << again.Err->Text();
  EXPECT_TRUE(again.Changed.empty()) << ::testing::PrintToString(again.Changed);
  EXPECT_FALSE(again.Reloaded);
  EXPECT_TRUE(bin.CallsTo("sudo").empty());
}

// orvane-postconf as the package installs it, run (as root) inside a
// namespace where a test folder is /etc/postfix: refused calls leave main.cf
// byte for byte as it was; accepted ones reach it through the real postconf,
// whatever MAIL_CONFIG the caller set.
TEST_F(RealToolsTest, HelperRefusesAndAppliesWithTheRealPostconf) {
  const std::string cfg = tmp / "etc-postfix";
  const std::string mainCf = "compatibility_level = 3.6\nmyhostname = mx.example.org\n";
  writeConfig(cfg, mainCf);
  const std::string other = tmp / "other-postfix";
  writeConfig(other, mainCf);
  const auto paths = orvane::testing::FixedPaths{}.Add("/etc/postfix", cfg);
  auto helper = [&](Strings args) {
    args.insert(args.begin(), orvane::testing::BinaryPath("orvane-postconf"));
    return orvane::testing::RunProgram(
        {.Argv = args, .Env = {{"MAIL_CONFIG", other}, {"PATH", "/nonexistent"}}, .Paths = paths});
  };

  struct Case {
    Strings args;
    std::string err;
  };
  const std::string notOurs = " is not a parameter the mail configuration sets; main.cf not changed\n";
  const Case refused[] = {
      {{"daemon_directory=/tmp/evil"}, "orvane-postconf: \"daemon_directory\"" + notOurs},
      {{"myhostname=gw.example.org", "command_directory=/tmp/evil"}, "orvane-postconf: \"command_directory\"" + notOurs},
      {{"myhostname=gw.example.org\ndaemon_directory = /tmp/evil"},
       "orvane-postconf: the value of myhostname holds a control character; main.cf not changed\n"},
      {{"-c", "/tmp/evil", "myhostname=x"}, "orvane-postconf: argument 1 is not name=value: \"-c\"; main.cf not changed\n"},
      {{}, "orvane-postconf: no parameters given; main.cf not changed\nusage: orvane-postconf name=value...\n"},
  };
  for (const auto& tc : refused) {
    auto r = helper(tc.args);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Status.Code, 2) << ::testing::PrintToString(tc.args);
    EXPECT_EQ(r->Stderr, tc.err);
    EXPECT_EQ(orvane::postfixtest::ReadFile(cfg + "/main.cf"), mainCf);
  }

  auto ok = helper({"myhostname=gw.example.org", "smtpd_tls_protocols=>=TLSv1.2"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Status.Code, 0) << ok->Stderr;
  EXPECT_EQ(orvane::postfixtest::ReadFile(cfg + "/main.cf"),
            "compatibility_level = 3.6\nmyhostname = gw.example.org\nsmtpd_tls_protocols = >=TLSv1.2\n");
  EXPECT_EQ(orvane::postfixtest::ReadFile(other + "/main.cf"), mainCf);
}

// ApplyMainCf as the service account runs it: every write through sudo and
// the real helper (sudo here passes the command through as root).
TEST_F(RealToolsTest, ApplyMainCfThroughTheRealHelper) {
  const std::string cfg = tmp / "etc-postfix";
  writeConfig(cfg, "compatibility_level = 3.6\nmyhostname = mx.example.org\n");
  bin.Add("sudo", {.Script = PostfixInstance::SudoPassThroughScript()});
  auto ns = orvane::postfixtest::ThreadMounts::Enter(orvane::testing::FixedPaths{}.Add("/etc/postfix", cfg));
  ASSERT_TRUE(ns) << ns.error().Text();

  Generator gen;
  gen.PostmapBinary = PostfixInstance::kPostmap;
  gen.ReloadOnWrite = false;
  gen.PostconfThroughHelper = true;
  gen.PostconfHelper = orvane::testing::BinaryPath("orvane-postconf");
  mailconfig::Config c;
  c.Hostname = "gw.example.org";
  c.MaxRecipientsPerMessage = 20;
  auto r = gen.ApplyMainCf(ctx, c);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Changed, (Strings{"myhostname", "smtpd_recipient_limit"}));
  ASSERT_EQ(bin.CallsTo("sudo").size(), 2u);
  EXPECT_EQ(bin.CallsTo("sudo")[0].Args, (Strings{"-n", gen.PostconfHelper, "myhostname=gw.example.org"}));
  const std::string pc = PostfixInstance::kPostconf;
  EXPECT_EQ(run(ctx, pc, {"-h", "myhostname"}), "gw.example.org");
  EXPECT_EQ(run(ctx, pc, {"-h", "smtpd_recipient_limit"}), "20");
}

// Rows that hold a value the API refuses (written around it) must not reach
// the map: with a line break in relay_host the real postmap would compile a
// route of its own ("*" for every domain). The run fails before writing, so
// the compiled map keeps its earlier routes and has no "*" entry.
TEST_F(RealToolsTest, HostileMapValuesNeverReachTheCompiledMap) {
  writeConfig(tmp / "etc-postfix", "compatibility_level = 3.6\n");
  auto ns = orvane::postfixtest::ThreadMounts::Enter(
      orvane::testing::FixedPaths{}.Add("/etc/postfix", tmp / "etc-postfix"));
  ASSERT_TRUE(ns) << ns.error().Text();

  auto repo = std::make_shared<orvane::postfixtest::FakeDomainRepo>();
  repo->Set({MakeDomain("alpha.example", true, "smtp:[192.0.2.10]")});
  Generator gen;
  gen.Dir = tmp / "postfix.d";
  gen.Repo = repo;
  gen.PostmapBinary = PostfixInstance::kPostmap;
  ASSERT_TRUE(gen.Generate(ctx));
  const std::string transport = orvane::postfixtest::ReadFile(gen.Dir + "/transport");
  const std::string relayDomains = orvane::postfixtest::ReadFile(gen.Dir + "/relay_domains");
  const std::string map = "hash:" + gen.Dir + "/transport";
  const std::string pm = PostfixInstance::kPostmap;

  struct Case {
    const char* what;
    domains::Domain d;
  };
  const std::vector<Case> cases = {
      {"line feed", MakeDomain("alpha.example", true, "smtp:[192.0.2.10]\n*\tsmtp:[evil.example]")},
      {"carriage return", MakeDomain("alpha.example", true, "smtp:[192.0.2.10]\r\n*\tsmtp:[evil.example]")},
      {"NUL", MakeDomain("alpha.example", true, std::string("smtp:[192.0.2.10]\0x", 19))},
      {"tab", MakeDomain("alpha.example", true, "smtp:[192.0.2.10]\tsmtp:[evil.example]")},
      {"space", MakeDomain("alpha.example", true, "smtp:[192.0.2.10] smtp:[evil.example]")},
      {"other control", MakeDomain("alpha.example", true, "smtp:[192.0.2.10]\x1b")},
      {"line feed in the name", MakeDomain("alpha.example\n*", true, "smtp:[evil.example]")},
      {"space in the name", MakeDomain("* alpha.example", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bin.Clear();
    repo->Set({c.d});
    auto res = gen.Generate(ctx);
    EXPECT_FALSE(res);  // on and check what postmap sees
    if (!res) EXPECT_NE(res.error().Text().find("cannot be a map"), std::string::npos) << res.error().Text();
    EXPECT_EQ(orvane::postfixtest::ReadFile(gen.Dir + "/transport"), transport);
    EXPECT_EQ(orvane::postfixtest::ReadFile(gen.Dir + "/relay_domains"), relayDomains);
    EXPECT_EQ(run(ctx, pm, {"-q", "*", map}), "<exit status 1 ()>");
    EXPECT_EQ(run(ctx, pm, {"-q", "alpha.example", map}), "smtp:[192.0.2.10]");
    EXPECT_TRUE(bin.CallsTo("sudo").empty());
  }
  // An inactive domain is in neither file, so its value is not checked.
  repo->Set({MakeDomain("alpha.example", true, "smtp:[192.0.2.10]"),
             MakeDomain("off.example", false, "smtp:[192.0.2.10]\n*\tsmtp:[evil.example]")});
  EXPECT_TRUE(gen.Generate(ctx));
}

// The same for main.cf: a value with a control character is refused before
// the first postconf -e (the real postconf refuses a line feed itself but
// writes a carriage return into main.cf as it is).
TEST_F(RealToolsTest, HostileMainCfValuesLeaveMainCfUntouched) {
  const std::string cfg = tmp / "etc-postfix";
  writeConfig(cfg, "compatibility_level = 3.6\nmyhostname = mx.example.org\n");
  auto ns = orvane::postfixtest::ThreadMounts::Enter(orvane::testing::FixedPaths{}.Add("/etc/postfix", cfg));
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::string before = orvane::postfixtest::ReadFile(cfg + "/main.cf");
  Generator gen;
  gen.PostmapBinary = PostfixInstance::kPostmap;

  struct Case {
    const char* what;
    void (*edit)(mailconfig::Config&);
  };
  const std::vector<Case> cases = {
      {"hostname with a carriage return", [](mailconfig::Config& c) { c.Hostname = "gw.example\rrelayhost = [evil.example]"; }},
      {"hostname with a line feed", [](mailconfig::Config& c) { c.Hostname = "gw.example\nrelayhost = [evil.example]"; }},
      {"listen address with an escape", [](mailconfig::Config& c) { c.ListenAddress = "127.0.0.1\x1b"; }},
      {"key path with a carriage return", [](mailconfig::Config& c) { c.TLSKeyPath = "/k.pem\rsmtpd_tls_loglevel = 4"; }},
      {"min version with DEL", [](mailconfig::Config& c) { c.TLSMinVersion = "TLSv1.2\x7f"; }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    bin.Clear();
    mailconfig::Config c;
    c.MessageSizeLimit = 20480000;  // sorts first: it must not be written either
    cs.edit(c);
    auto r = gen.ApplyMainCf(ctx, c);
    EXPECT_TRUE(r.Err);  // on and check what main.cf holds
    if (r.Err) EXPECT_NE(r.Err->Text().find("holds a control character"), std::string::npos) << r.Err->Text();
    EXPECT_TRUE(r.Changed.empty());
    EXPECT_EQ(orvane::postfixtest::ReadFile(cfg + "/main.cf"), before);
    EXPECT_EQ(run(ctx, PostfixInstance::kPostconf, {"-h", "relayhost"}), "");
    EXPECT_TRUE(bin.CallsTo("sudo").empty());
  }
}

}  // namespace
}  // namespace orvane::postfix
