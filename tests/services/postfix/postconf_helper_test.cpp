// The argument check of orvane-postconf, the agreement of its parameter list
// with MainCfParams, and ApplyMainCf writing through the helper with sudo.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/services/mailconfig/config.hpp"
#include "internal/services/postfix/generator.hpp"
#include "internal/services/postfix/postconf_helper.hpp"
#include "tests/support/standins.hpp"

namespace orvane::postfix {
namespace {

using Strings = std::vector<std::string>;

// Each case gives the arguments and the exact error text expected. An empty text means the
// arguments must be accepted. The error names the first offending argument, counting from 1. The
// name is everything before the first "=", compared exactly: case, spaces and control characters
// all make a name unknown.
TEST(CheckPostconfArgs, AcceptsOnlyMailConfigParametersWithPlainValues) {
  struct Case {
    const char* name;
    Strings args;
    std::string wantErr;  // empty: accepted
  };
  // Suffix of every unknown-name refusal. The name is quoted, with a control character written
  // escaped, as in "myhostname\n".
  const std::string notOurs = " is not a parameter the mail configuration sets";
  // The NUL case builds its string with an explicit length of 14 so the embedded NUL is kept. A
  // plain literal would stop at it and leave "myhostname=a", which is accepted.
  const Case cases[] = {
      {"one", {"myhostname=mx.example.org"}, ""},
      {"several", {"mynetworks=127.0.0.0/8 10.0.0.0/8", "smtpd_tls_protocols=>=TLSv1.2", "inet_interfaces=all"}, ""},
      {"empty value", {"myhostname="}, ""},
      {"= in the value", {"myhostname=a=b"}, ""},
      {"UTF-8 in the value", {"smtpd_tls_cert_file=/etc/ssl/\xc3\xa9t\xc3\xa9.pem"}, ""},
      {"nothing", {}, "no parameters given"},
      {"root-equivalent parameter", {"daemon_directory=/tmp/x"}, "\"daemon_directory\"" + notOurs},
      {"refused after an accepted one", {"myhostname=ok", "command_directory=/tmp"}, "\"command_directory\"" + notOurs},
      {"another case", {"MYHOSTNAME=x"}, "\"MYHOSTNAME\"" + notOurs},
      {"space before =", {"myhostname =x"}, "\"myhostname \"" + notOurs},
      {"space before the name", {" myhostname=x"}, "\" myhostname\"" + notOurs},
      {"control character in the name", {"myhostname\n=x"}, "\"myhostname\\n\"" + notOurs},
      {"line break starts a parameter", {"myhostname=a\ndaemon_directory=/tmp"},
       "the value of myhostname holds a control character"},
      {"carriage return", {"mynetworks=10.0.0.0/8\r"}, "the value of mynetworks holds a control character"},
      {"tab", {"myhostname=a\tb"}, "the value of myhostname holds a control character"},
      {"DEL", {"myhostname=a\x7f"}, "the value of myhostname holds a control character"},
      {"NUL", {std::string("myhostname=a\0b", 14)}, "the value of myhostname holds a control character"},
      {"second value bad", {"myhostname=ok", "smtpd_tls_key_file=/k\n"},
       "the value of smtpd_tls_key_file holds a control character"},
      {"no =", {"myhostname"}, "argument 1 is not name=value: \"myhostname\""},
      {"no name", {"myhostname=x", "=x"}, "argument 2 is not name=value: \"=x\""},
      {"an option", {"-c", "/tmp"}, "argument 1 is not name=value: \"-c\""},
  };
  for (const auto& tc : cases) {
    auto r = CheckPostconfArgs(tc.args);
    if (tc.wantErr.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so r.error() is read
      // only from a failed result.
      EXPECT_TRUE(r) << tc.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Text(), tc.wantErr) << tc.name;
    }
  }
}

// The helper's list and the parameters MainCfParams produces are the same
// set: a parameter added to one and not the other fails here.
TEST(CheckPostconfArgs, ListMatchesMainCfParams) {
  // Sorted with no equal neighbours means strictly increasing, so the list holds no duplicates.
  EXPECT_TRUE(std::is_sorted(kMainCfParamNames.begin(), kMainCfParamNames.end()));
  EXPECT_EQ(std::adjacent_find(kMainCfParamNames.begin(), kMainCfParamNames.end()), kMainCfParamNames.end());

  std::set<std::string> produced;
  // The produced set is the union over all four TLS modes, so a parameter emitted under only one
  // mode still counts.
  for (const char* mode : {"none", "may", "encrypt", "dane"}) {
    // Every field gets a plain value without control characters, so each produced pair must pass
    // the helper's check.
    mailconfig::Config c;
    c.Hostname = "mx.example.org";
    c.ListenAddress = "192.0.2.1";
    c.MyNetworks = "127.0.0.0/8";
    c.MessageSizeLimit = 1;
    c.MaxRecipientsPerMessage = 1;
    c.ClientConnectionRateLimit = 1;
    c.ClientMessageRateLimit = 1;
    c.MaxQueueLifetime = 1;
    c.TLSMode = mode;
    c.TLSMinVersion = "TLSv1.2";
    c.TLSCertPath = "/c.pem";
    c.TLSKeyPath = "/k.pem";
    for (const auto& [name, value] : MainCfParams(c)) {
      produced.insert(name);
      // Every value MainCfParams makes of these fields passes the helper.
      EXPECT_TRUE(CheckPostconfArgs(Strings{name + "=" + value})) << name << "=" << value;
    }
  }
  const std::set<std::string> listed(kMainCfParamNames.begin(), kMainCfParamNames.end());
  EXPECT_EQ(produced, listed);
  // IsMainCfParam must agree with the list, refusing both a root-equivalent name and the empty
  // name.
  for (auto n : kMainCfParamNames) EXPECT_TRUE(IsMainCfParam(n)) << n;
  EXPECT_FALSE(IsMainCfParam("daemon_directory"));
  EXPECT_FALSE(IsMainCfParam(""));
}

class ApplyMainCfThroughHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin.Add("postconf");  // -h prints nothing: every parameter differs
    bin.Add("sudo");
    gen.PostconfThroughHelper = true;
  }
  orvane::testing::StandIns bin;
  Generator gen;
  Context ctx = Context::Background();
};

TEST_F(ApplyMainCfThroughHelperTest, WritesThroughSudoAndTheHelperOnly) {
  mailconfig::Config c;
  c.Hostname = "gw.example.org";
  c.MaxQueueLifetime = 3600;
  auto r = gen.ApplyMainCf(ctx, c);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  // Every value read differs, yet only these two are written, in name order. Fields left at their
  // defaults therefore yield no write here.
  EXPECT_EQ(r.Changed, (Strings{"maximal_queue_lifetime", "myhostname"}));
  EXPECT_TRUE(r.Reloaded);
  // postconf itself only reads.
  for (const auto& call : bin.CallsTo("postconf")) EXPECT_EQ(call.Args.at(0), "-h") << call.Line();
  const auto sudo = bin.CallsTo("sudo");
  ASSERT_EQ(sudo.size(), 3u);
  // The queue lifetime of 3600 is written as "3600s". "-n" keeps sudo from asking for a password.
  EXPECT_EQ(sudo[0].Args, (Strings{"-n", "/usr/libexec/orvane/orvane-postconf", "maximal_queue_lifetime=3600s"}));
  EXPECT_EQ(sudo[1].Args, (Strings{"-n", "/usr/libexec/orvane/orvane-postconf", "myhostname=gw.example.org"}));
  // The reload comes after the last write, as a separate sudo call.
  EXPECT_EQ(sudo[2].Args, (Strings{"-n", "postfix", "reload"}));
}

TEST_F(ApplyMainCfThroughHelperTest, RefusalStopsWithTheHelpersText) {
  // $3 is the name=value argument that follows "-n" and the helper path. Only a myhostname write
  // is refused, with exit 2 and the helper's message on stderr.
  bin.Add("sudo", {.Script = R"(case "$3" in myhostname=*)
  echo "orvane-postconf: \"myhostname\" is not a parameter the mail configuration sets; main.cf not changed" >&2
  exit 2 ;;
esac)"});
  mailconfig::Config c;
  c.Hostname = "gw.example.org";
  c.MaxQueueLifetime = 3600;
  c.MyNetworks = "10.0.0.0/8";
  auto r = gen.ApplyMainCf(ctx, c);
  ASSERT_TRUE(r.Err);
  // The error joins the parameter, the exit status and the helper's stderr without its trailing
  // newline.
  EXPECT_EQ(r.Err->Text(),
            "postconf set myhostname: exit status 2 (orvane-postconf: \"myhostname\" is not a parameter the mail "
            "configuration sets; main.cf not changed)");
  // maximal_queue_lifetime sorts before myhostname and was already written. mynetworks, after the
  // refusal, is never tried, so there are two sudo calls: one write and the refused one.
  EXPECT_EQ(r.Changed, Strings{"maximal_queue_lifetime"});
  EXPECT_FALSE(r.Reloaded);
  // Nothing after the refused parameter, and no reload.
  EXPECT_EQ(bin.CallsTo("sudo").size(), 2u);
}

}  // namespace
}  // namespace orvane::postfix
