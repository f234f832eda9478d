// The generated tree against the real Rspamd 3.4 of this machine:
// rspamadm configtest accepts it, and a running Rspamd signs outgoing mail
// with a key we generated.
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/context.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "internal/services/rspamd/generator.hpp"
#include "tests/services/rspamd/fakes.hpp"
#include "tests/support/rspamd.hpp"

namespace orvane::rspamd {
namespace {

using testing::MemoryDKIMRepo;
using testing::NewKey;
using testing::RealRspamd;

// Scanned both as outgoing and as incoming mail; its From domain example.org matches an active key
// in the signing tests, so only the authenticated user decides whether a signature appears.
const std::string kMessage =
    "From: Alice <alice@example.org>\r\n"
    "To: Bob <bob@example.net>\r\n"
    "Subject: Quarterly figures\r\n"
    "Date: Tue, 15 Dec 2026 05:44:36 +0000\r\n"
    "Message-ID: <figures-1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hello Bob,\r\n\r\nthe figures are attached to the next mail.\r\n\r\nAlice\r\n";

// A mail configuration with every fragment present.
mailconfig::Config richConfig() {
  // Mixes fractional and negative thresholds with one module switched off (RBL), so the generated
  // fragments hold more than plain integers and true flags.
  mailconfig::Config c;
  c.SpamRejectThreshold = 15;
  c.SpamAddHeaderThreshold = 6.5;
  c.SpamGreylistThreshold = 4;
  c.MaxScoreAntivirus = 20;
  c.AutolearnThresholdHam = -0.5;
  c.GreylistingEnabled = true;
  c.NeuralEnabled = true;
  c.NeuralLearningRate = 0.02;
  c.RBLEnabled = false;
  c.SPFEnabled = true;
  c.DMARCEnabled = true;
  c.DKIMEnabled = true;
  c.ARCEnabled = true;
  c.PhishingEnabled = true;
  return c;
}

// Keeps only the last 4000 characters of the Rspamd log for failure messages; a 10000-character
// log yields characters 6000 through 9999.
std::string logTail(const RealRspamd& rs) {
  const std::string log = rs.Log();
  return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

class RealRspamdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the whole fixture, with the reason, when no usable Rspamd is present, so every test
    // below may assume a real one.
    if (auto why = RealRspamd::Missing()) GTEST_SKIP() << *why;
    rs_ = std::make_unique<RealRspamd>();
    // An empty Redis address means the helper could not set up its store; stopping here keeps the
    // generator from getting an empty KeydbServer.
    ASSERT_FALSE(rs_->RedisAddr().empty()) << rs_->LastError();
    repo_ = std::make_shared<MemoryDKIMRepo>();
    gen_.Dir = rs_->LocalDir();
    gen_.KeydbServer = rs_->RedisAddr();
    // The tests start and reload Rspamd themselves through Start and Reload, so writing files must
    // not trigger a reload.
    gen_.ReloadOnWrite = false;
    gen_.DKIMRepo = repo_;
    // Keys go to a scratch folder; tests that run the daemon call AllowRspamd on it before Start
    // or Reload so Rspamd can read them.
    gen_.DKIMKeyDir = rs_->Scratch("dkim");
  }

  std::unique_ptr<RealRspamd> rs_;
  std::shared_ptr<MemoryDKIMRepo> repo_;
  Generator gen_;
};

TEST_F(RealRspamdTest, ConfigtestAcceptsBaseFilesFragmentsAndDKIM) {
  // Two keys for different domains, one selector with a dot and a dash, so the signing file
  // carries more than one entry.
  repo_->Active = {NewKey(1, "example.org", "s2026"), NewKey(2, "example.net", "mail.a-1")};
  ASSERT_TRUE(gen_.Generate(Context::Background()));
  auto ct = rs_->ConfigTest();
  EXPECT_TRUE(ct.OK) << ct.Output;

  // Applies the default configuration and then the rich one in turn, rerunning configtest after
  // each on top of the generated base tree.
  for (const auto& cfg : {mailconfig::Config{}, richConfig()}) {
    auto ap = gen_.ApplyMailConfig(Context::Background(), cfg);
    ASSERT_FALSE(ap.Err) << ap.Err->Text();
    auto ct2 = rs_->ConfigTest();
    EXPECT_TRUE(ct2.OK) << ct2.Output;
  }
}

TEST_F(RealRspamdTest, ConfigtestAcceptsAnEmptySigningFile) {
  // No active keys in the repo, so the signing file is written with no entries and must still
  // pass.
  ASSERT_TRUE(gen_.Generate(Context::Background()));
  auto ct = rs_->ConfigTest();
  EXPECT_TRUE(ct.OK) << ct.Output;
}

TEST_F(RealRspamdTest, ConfigtestRefusesABrokenTree) {
  // The check itself must be able to fail.
  rs_->WriteFile("local.d/actions.conf", "reject = {;\n");
  // The broken file comes from outside the generator; seeing it fail shows ConfigTest can report a
  // failure at all.
  auto ct = rs_->ConfigTest();
  EXPECT_FALSE(ct.OK) << ct.Output;
}

TEST_F(RealRspamdTest, RunningRspamdSignsWithTheGeneratedKey) {
  repo_->Active = {NewKey(1, "example.org", "s2026"), NewKey(2, "other.example", "x")};
  auto res = gen_.Generate(Context::Background());
  ASSERT_TRUE(res) << res.error().Text();
  rs_->AllowRspamd(gen_.DKIMKeyDir);
  ASSERT_TRUE(rs_->Start()) << rs_->LastError();

  // Setting User marks the scan as authenticated outgoing mail; the From domain picks the
  // example.org key, so the test expects selector s2026 and ed25519.
  auto scan = rs_->Scan({.Message = kMessage, .From = "alice@example.org", .User = "alice@example.org"});
  ASSERT_TRUE(scan) << scan.error().Text();
  EXPECT_TRUE(scan->Has("DKIM_SIGNED")) << scan->Raw << "\n" << logTail(*rs_);
  const std::string sig = scan->Header("DKIM-Signature");
  ASSERT_FALSE(sig.empty()) << scan->Raw;
  EXPECT_NE(sig.find("a=ed25519-sha256"), std::string::npos) << sig;
  EXPECT_NE(sig.find("s=s2026;"), std::string::npos) << sig;
  EXPECT_NE(sig.find("d=example.org;"), std::string::npos) << sig;

  // Incoming mail (no authenticated user, outside address) is not signed.
  auto in = rs_->Scan({.Message = kMessage, .From = "alice@example.org"});
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_FALSE(in->Has("DKIM_SIGNED")) << in->Raw;
  EXPECT_TRUE(in->Header("DKIM-Signature").empty());
}

TEST_F(RealRspamdTest, ReloadPicksUpANewKey) {
  ASSERT_TRUE(gen_.Generate(Context::Background()));
  ASSERT_TRUE(rs_->Start()) << rs_->LastError();
  // The same request is scanned before and after the reload, so only the key change differs
  // between the two results.
  const testing::RspamdScanRequest out{.Message = kMessage, .From = "alice@example.org", .User = "alice@example.org"};
  auto before = rs_->Scan(out);
  ASSERT_TRUE(before) << before.error().Text();
  // No keys exist yet, so nothing can be signed.
  EXPECT_FALSE(before->Has("DKIM_SIGNED"));

  repo_->Active = {NewKey(1, "example.org", "fresh")};
  auto res = gen_.Generate(Context::Background());
  ASSERT_TRUE(res);
  // A key change is expected to rewrite only the signing file, leaving every other generated file
  // untouched.
  EXPECT_EQ(res->Touched, std::vector<std::string>{"dkim_signing.conf"});
  rs_->AllowRspamd(gen_.DKIMKeyDir);
  ASSERT_TRUE(rs_->Reload()) << rs_->LastError();
  auto after = rs_->Scan(out);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->Has("DKIM_SIGNED")) << after->Raw << "\n" << logTail(*rs_);
  EXPECT_NE(after->Header("DKIM-Signature").find("s=fresh;"), std::string::npos);
}

}  // namespace
}  // namespace orvane::rspamd
