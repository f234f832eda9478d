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

}  // namespace
}  // namespace orvane::postfix
