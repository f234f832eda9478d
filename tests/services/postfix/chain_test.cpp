// The whole chain with a real Postfix: the generator writes and compiles the
// maps, main.cf holds the lines `orvane-ctl postfix snippet` prints, and mail
// sent to Postfix's smtpd is relayed to the right next hop (a recording SMTP
// sink) or refused. Skipped only when Postfix is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/exec/exec.hpp"
#include "internal/services/postfix/generator.hpp"
#include "tests/services/postfix/real_postfix.hpp"
#include "tests/services/postfix/mailflow.hpp"
#include "tests/services/postfix/smtp.hpp"
#include "tests/services/postfix/testutil.hpp"
#include "tests/services/postfix/thread_mounts.hpp"
#include "tests/support/mountns.hpp"
#include "tests/support/standins.hpp"

namespace orvane::postfix {
namespace {

using orvane::postfixtest::ctlSnippet;
using orvane::postfixtest::sendMail;
using orvane::postfixtest::waitForRcpt;

using namespace std::chrono_literals;
using orvane::postfixtest::MakeDomain;
using orvane::postfixtest::PostfixInstance;
using orvane::postfixtest::SmtpClient;
using orvane::postfixtest::SmtpReply;
using orvane::postfixtest::SmtpSink;

// The generator writes relay_domains as a plain list of names (only the
// transport map is compiled), so the snippet names it as a file.
constexpr const char* kRelayDomainsFileLine = "relay_domains  = /etc/orvane/postfix.d/relay_domains\n";

// Generator as orvane-api builds it, with the fixed paths seen through the
// test's mount namespace.
Generator productionGenerator(std::shared_ptr<domains::Repo> repo) {
  Generator g;
  g.Dir = "/etc/orvane/postfix.d";
  g.Repo = std::move(repo);
  g.PostmapBinary = platform::exec::LookPath("postmap") ? "postmap" : PostfixInstance::kPostmap;
  g.PostfixBinary = "postfix";
  g.ReloadOnWrite = true;
  return g;
}

class PostfixChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PostfixInstance::Installed()) GTEST_SKIP() << "Postfix is not installed";
    snippet = ctlSnippet();
    ASSERT_NE(snippet.find(kRelayDomainsFileLine), std::string::npos) << snippet;
    ASSERT_NE(snippet.find("transport_maps = hash:/etc/orvane/postfix.d/transport\n"), std::string::npos);
    // The sudo rule for "postfix reload", played by a stand-in that runs it.
    bin.Add("sudo", {.Script = PostfixInstance::SudoPassThroughScript()});
  }

  std::string logsAndMailLog(const PostfixInstance& pf) {
    std::string out = "maillog:\n" + pf.MailLog() + "\nlog records:\n";
    for (const auto& l : logs.Lines()) out += l;
    return out;
  }

  // Sinks first: their threads must not be started from inside the
  // namespace (see ThreadMounts).
  SmtpSink sinkA, sinkB;
  orvane::postfixtest::TempDir etcOrvane{"orvane-etc-orvane"};
  orvane::testing::StandIns bin;
  orvane::postfixtest::LogCapture logs;
  std::string snippet;
  Context ctx = Context::Background();
};

// Mail to active domains is accepted and relayed to each domain's relay host
// (or to relayhost for ":"); mail to inactive and unknown domains is refused;
// a regeneration after a change reloads Postfix and takes effect.
// main.cf holds the snippet exactly as orvane-ctl prints it.
TEST_F(PostfixChainTest, MailFollowsTheGeneratedMaps) {
  auto pf = PostfixInstance::Create({.EtcOrvane = etcOrvane.Path(), .MainCfExtra = snippet,
                                     .RelayHost = sinkB.NextHop()});
  ASSERT_TRUE(pf) << pf.error().Text();
  auto ns = orvane::postfixtest::ThreadMounts::Enter((*pf)->Paths());
  ASSERT_TRUE(ns) << ns.error().Text();

  auto repo = std::make_shared<orvane::postfixtest::FakeDomainRepo>();
  repo->Set({MakeDomain("alpha.example", true, "smtp:" + sinkA.NextHop()),
             MakeDomain("beta.example", true),  // ":" -> relayhost (sink B)
             MakeDomain("gamma.example", false, "smtp:" + sinkA.NextHop())});
  const Generator gen = productionGenerator(repo);
  auto first = gen.Generate(ctx);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Touched, (std::vector<std::string>{"relay_domains", "transport"}));
  EXPECT_FALSE(first->Reloaded);  // Postfix is not running yet

  ASSERT_TRUE((*pf)->Start()) << logsAndMailLog(**pf);
  const int port = (*pf)->SmtpPort();

  auto sent = sendMail(port, {"user@alpha.example", "user@beta.example", "user@gamma.example",
                              "user@unknown.example"}, "first");
  ASSERT_EQ(sent.Rcpt.size(), 4u);
  EXPECT_EQ(sent.Rcpt[0].Code, 250) << sent.Rcpt[0].Text << "\n" << logsAndMailLog(**pf);
  EXPECT_EQ(sent.Rcpt[1].Code, 250) << sent.Rcpt[1].Text;
  EXPECT_EQ(sent.Rcpt[2].Code, 554) << sent.Rcpt[2].Text;  // inactive
  EXPECT_NE(sent.Rcpt[2].Text.find("Relay access denied"), std::string::npos) << sent.Rcpt[2].Text;
  EXPECT_EQ(sent.Rcpt[3].Code, 554) << sent.Rcpt[3].Text;  // unknown
  EXPECT_EQ(sent.Data.Code, 250) << sent.Data.Text;

  ASSERT_TRUE(sinkA.WaitForMessages(1, 60s)) << logsAndMailLog(**pf);
  ASSERT_TRUE(sinkB.WaitForMessages(1, 60s)) << logsAndMailLog(**pf);
  auto a = sinkA.Messages();
  auto b = sinkB.Messages();
  EXPECT_EQ(a.at(0).Rcpts, std::vector<std::string>{"user@alpha.example"});
  EXPECT_EQ(b.at(0).Rcpts, std::vector<std::string>{"user@beta.example"});
  EXPECT_EQ(a.at(0).MailFrom, "sender@origin.test");
  EXPECT_NE(a.at(0).Data.find("Subject: first\r\n"), std::string::npos) << a.at(0).Data;
  EXPECT_NE(a.at(0).Data.find("\r\n.leading dot\r\n"), std::string::npos) << a.at(0).Data;

  // alpha goes inactive, gamma becomes active: regenerate, which compiles
  // the map and reloads Postfix through sudo.
  repo->Set({MakeDomain("alpha.example", false, "smtp:" + sinkA.NextHop()),
             MakeDomain("beta.example", true),
             MakeDomain("gamma.example", true, "smtp:" + sinkA.NextHop())});
  auto second = gen.Generate(ctx);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Touched, (std::vector<std::string>{"relay_domains", "transport"}));
  EXPECT_TRUE(second->Reloaded) << logsAndMailLog(**pf);
  ASSERT_FALSE(bin.CallsTo("sudo").empty());
  EXPECT_EQ(bin.CallsTo("sudo").back().Args, (std::vector<std::string>{"-n", "postfix", "reload"}));

  EXPECT_EQ(waitForRcpt(port, "user@gamma.example", 250, 60s), 250) << logsAndMailLog(**pf);
  EXPECT_EQ(waitForRcpt(port, "user@alpha.example", 554, 60s), 554) << logsAndMailLog(**pf);
  sent = sendMail(port, {"user@gamma.example"}, "second");
  EXPECT_EQ(sent.Data.Code, 250) << sent.Data.Text;
  ASSERT_TRUE(sinkA.WaitForMessages(2, 60s)) << logsAndMailLog(**pf);
  EXPECT_EQ(sinkA.Messages().at(1).Rcpts, std::vector<std::string>{"user@gamma.example"});
  EXPECT_EQ(sinkB.Messages().size(), 1u);

  // An unchanged regeneration neither writes nor reloads.
  bin.Clear();
  auto third = gen.Generate(ctx);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(third->Touched.empty());
  EXPECT_FALSE(third->Reloaded);
  EXPECT_TRUE(bin.Calls().empty());

  EXPECT_TRUE((*pf)->Stop());
}

}  // namespace
}  // namespace orvane::postfix
