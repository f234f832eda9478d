// The whole chain from the administrator API to mail routing: orvane-api
// (real PostgreSQL, its fixed paths bound to test folders) writes the maps
// after each domain change made over HTTP, compiles them and reloads a real
// Postfix through "sudo -n postfix reload"; that Postfix, whose main.cf holds
// the lines `orvane-ctl postfix snippet` prints, then accepts and relays mail
// to the domains the API made active and refuses the rest. Skipped only when
// Postfix is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/postfix/real_postfix.hpp"
#include "tests/services/postfix/mailflow.hpp"
#include "tests/services/postfix/smtp.hpp"
#include "tests/services/postfix/testutil.hpp"
#include "tests/support/apiserver.hpp"
#include "tests/support/mountns.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"

namespace orvane::postfix {
namespace {

using orvane::postfixtest::ctlSnippet;
using orvane::postfixtest::sendMail;
using orvane::postfixtest::waitForRcpt;

using namespace std::chrono_literals;
using orvane::postfixtest::PostfixInstance;
using orvane::postfixtest::SmtpClient;
using orvane::postfixtest::SmtpReply;
using orvane::postfixtest::SmtpSink;
using orvane::testing::ApiServer;

// Polls pred every 100 ms until it holds or limit passes.
bool eventually(std::chrono::seconds limit, const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// A generated file without its header (comment) lines; "" when missing.
std::string withoutHeader(const std::string& path) {
  std::string content;
  try {
    content = orvane::postfixtest::ReadFile(path);
  } catch (const std::exception&) {
    return "";
  }
  std::istringstream in(content);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#")) out += line + "\n";
  }
  return out;
}

// The last n lines of text.
std::string lastLines(const std::string& text, size_t n) {
  size_t from = text.size();
  if (from > 0 && text[from - 1] == '\n') --from;
  for (; n > 0; --n) {
    auto nl = text.rfind('\n', from == 0 ? 0 : from - 1);
    if (nl == std::string::npos) return text;
    from = nl;
  }
  return text.substr(from + 1);
}

std::string domainJSON(const std::string& name, bool active, const std::string& relayHost) {
  return R"({"name":")" + name + R"(","active":)" + (active ? "true" : "false") + R"(,"relay_host":")" +
         relayHost + R"("})";
}

std::string idOf(const std::string& body) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex(R"("id":(\d+))"))) return "";
  return m[1];
}

class ApiPostfixChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PostfixInstance::Installed()) GTEST_SKIP() << "Postfix is not installed";
    snippet = ctlSnippet();
    ASSERT_FALSE(snippet.empty());
    // The sudo rule for "postfix reload", played by a stand-in that runs it
    // and then leaves a mark, so the test knows when the reload is over.
    bin.Add("sudo", {.Script = "(\n" + PostfixInstance::SudoPassThroughScript() + ")\nst=$?\n: > '" +
                               reloads.Path() + "'/done.$$\nexit $st\n"});
  }

  // Reloads run to their end so far.
  size_t reloadsDone() const {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(reloads.Path(), ec);
    return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
  }

  // Waits until orvane-api has had Postfix reloaded `count` times in all and
  // the map files hold `transport` and `relayDomains` (headers aside). The
  // reload comes after the transport map was compiled, so Postfix may be
  // asked about the new maps from then on. Mail is sent only once the reload
  // is over: a reload while a message is being delivered can leave it in the
  // queue until something else wakes the queue manager.
  ::testing::AssertionResult waitForRegeneration(size_t count, const std::string& transport,
                                                 const std::string& relayDomains) {
    const std::string dir = etcOrvane / "postfix.d";
    bool ok = eventually(60s, [&] {
      return reloadsDone() >= count && withoutHeader(dir + "/transport") == transport &&
             withoutHeader(dir + "/relay_domains") == relayDomains;
    });
    if (!ok) {
      return ::testing::AssertionFailure()
             << "no regeneration to " << count << " reload(s):\ntransport:\n" << withoutHeader(dir + "/transport")
             << "relay_domains:\n" << withoutHeader(dir + "/relay_domains") << "sudo calls: "
             << bin.CallsTo("sudo").size() << ", reloads done: " << reloadsDone() << "\n" << diagnostics();
    }
    return ::testing::AssertionSuccess();
  }

  // The end of the mail log (RCPT polling makes it long) and orvane-api's log.
  std::string diagnostics() {
    std::string out;
    if (pf) out += "maillog (end):\n" + lastLines(pf->MailLog(), 60);
    if (api) out += "\norvane-api:\n" + api->Proc().Stderr();
    return out;
  }

  // Sinks first: they outlive Postfix, which may still be delivering.
  SmtpSink sinkA, sinkB;
  orvane::postfixtest::TempDir etcOrvane{"orvane-etc-orvane"};
  orvane::postfixtest::TempDir reloads{"orvane-reloads"};
  orvane::testing::StandIns bin;
  std::string snippet;
  std::optional<orvane::testing::TestDatabase> db;  // dropped after orvane-api ended
  std::unique_ptr<PostfixInstance> pf;
  std::optional<ApiServer> api;
};

TEST_F(ApiPostfixChainTest, DomainChangesOverHttpRouteMail) {
  db.emplace();
  const std::string relayA = "smtp:" + sinkA.NextHop();
  const std::string relayB = "smtp:" + sinkB.NextHop();

  // Postfix runs from the start, as on a gateway whose admin pasted the
  // snippet before any domain existed.
  auto created = PostfixInstance::Create({.EtcOrvane = etcOrvane.Path(), .MainCfExtra = snippet});
  ASSERT_TRUE(created) << created.error().Text();
  pf = std::move(*created);
  ASSERT_TRUE(pf->Start()) << diagnostics();
  const int smtpPort = pf->SmtpPort();

  // orvane-api sees the same /etc/orvane and /etc/postfix, and finds the
  // sudo stand-in and the real postmap on its PATH.
  api.emplace(orvane::testing::ApiServerOptions{
      .DBURL = db->DSN(),
      .Paths = pf->Paths(),
      .Env = {{"PATH", bin.BinDir() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}}});
  ASSERT_TRUE(api->WaitReady()) << api->Proc().Stderr();
  auto cookie = api->SetupAndSignIn();
  ASSERT_TRUE(cookie) << cookie.error().Text();

  // An inactive domain first: the maps are written (header only), compiled
  // and Postfix is reloaded.
  auto gamma = api->Do("POST", "/api/v1/domains", domainJSON("gamma.example", false, relayB), *cookie);
  ASSERT_EQ(gamma.Status, 201) << gamma.Body;
  const std::string gammaID = idOf(gamma.Body);
  ASSERT_FALSE(gammaID.empty()) << gamma.Body;
  ASSERT_TRUE(waitForRegeneration(1, "", ""));

  // Then an active one, its name normalised on the way in.
  auto alpha = api->Do("POST", "/api/v1/domains", domainJSON("Alpha.Example.", true, relayA), *cookie);
  ASSERT_EQ(alpha.Status, 201) << alpha.Body;
  EXPECT_NE(alpha.Body.find(R"("name":"alpha.example")"), std::string::npos) << alpha.Body;
  const std::string alphaID = idOf(alpha.Body);
  ASSERT_FALSE(alphaID.empty()) << alpha.Body;
  ASSERT_TRUE(waitForRegeneration(2, "alpha.example\t" + relayA + "\n", "alpha.example\n"));

  ASSERT_EQ(waitForRcpt(smtpPort, "user@alpha.example", 250, 60s), 250) << diagnostics();
  auto sent = sendMail(smtpPort, {"user@alpha.example", "user@gamma.example", "user@unknown.example"}, "first");
  ASSERT_EQ(sent.Rcpt.size(), 3u);
  EXPECT_EQ(sent.Rcpt[0].Code, 250) << sent.Rcpt[0].Text;
  EXPECT_EQ(sent.Rcpt[1].Code, 554) << sent.Rcpt[1].Text;  // inactive
  EXPECT_NE(sent.Rcpt[1].Text.find("Relay access denied"), std::string::npos) << sent.Rcpt[1].Text;
  EXPECT_EQ(sent.Rcpt[2].Code, 554) << sent.Rcpt[2].Text;  // unknown
  EXPECT_NE(sent.Rcpt[2].Text.find("Relay access denied"), std::string::npos) << sent.Rcpt[2].Text;
  EXPECT_EQ(sent.Data.Code, 250) << sent.Data.Text;
  ASSERT_TRUE(sinkA.WaitForMessages(1, 60s)) << diagnostics();
  auto atA = sinkA.Messages();
  EXPECT_EQ(atA.at(0).Rcpts, std::vector<std::string>{"user@alpha.example"});
  EXPECT_EQ(atA.at(0).MailFrom, "sender@origin.test");
  EXPECT_NE(atA.at(0).Data.find("Subject: first\r\n"), std::string::npos) << atA.at(0).Data;

  // Swap them: alpha off, then gamma on; each update regenerates and reloads.
  auto off = api->Do("PUT", "/api/v1/domains/" + alphaID, domainJSON("alpha.example", false, relayA), *cookie);
  ASSERT_EQ(off.Status, 200) << off.Body;
  EXPECT_NE(off.Body.find(R"("active":false)"), std::string::npos) << off.Body;
  ASSERT_TRUE(waitForRegeneration(3, "", ""));
  auto on = api->Do("PUT", "/api/v1/domains/" + gammaID, domainJSON("gamma.example", true, relayB), *cookie);
  ASSERT_EQ(on.Status, 200) << on.Body;
  ASSERT_TRUE(waitForRegeneration(4, "gamma.example\t" + relayB + "\n", "gamma.example\n"));

  ASSERT_EQ(waitForRcpt(smtpPort, "user@gamma.example", 250, 60s), 250) << diagnostics();
  EXPECT_EQ(waitForRcpt(smtpPort, "user@alpha.example", 554, 60s), 554) << diagnostics();
  sent = sendMail(smtpPort, {"user@gamma.example", "user@alpha.example", "user@unknown.example"}, "second");
  ASSERT_EQ(sent.Rcpt.size(), 3u);
  EXPECT_EQ(sent.Rcpt[0].Code, 250) << sent.Rcpt[0].Text;
  EXPECT_EQ(sent.Rcpt[1].Code, 554) << sent.Rcpt[1].Text;
  EXPECT_EQ(sent.Rcpt[2].Code, 554) << sent.Rcpt[2].Text;
  EXPECT_EQ(sent.Data.Code, 250) << sent.Data.Text;
  ASSERT_TRUE(sinkB.WaitForMessages(1, 60s)) << diagnostics();
  auto atB = sinkB.Messages();
  EXPECT_EQ(atB.at(0).Rcpts, std::vector<std::string>{"user@gamma.example"});
  EXPECT_NE(atB.at(0).Data.find("Subject: second\r\n"), std::string::npos) << atB.at(0).Data;
  EXPECT_EQ(sinkA.Messages().size(), 1u);

  // One reload per change, each through the sudo rule, none failed.
  EXPECT_EQ(bin.CallsTo("sudo").size(), 4u);
  for (const auto& c : bin.CallsTo("sudo")) {
    EXPECT_EQ(c.Args, (std::vector<std::string>{"-n", "postfix", "reload"})) << c.Line();
  }
  const std::string log = api->Proc().Stderr();
  EXPECT_EQ(log.find("postfix reload failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("postfix regenerate after domain change failed"), std::string::npos) << log;

  ASSERT_TRUE(api->Proc().Signal(SIGTERM));
  auto st = api->Proc().Wait(20s);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Code, 0);
  EXPECT_TRUE(pf->Stop()) << diagnostics();
}

}  // namespace
}  // namespace orvane::postfix
