// Generator::ApplyMainCf against a stand-in postconf that keeps its
// parameters in a file: which parameters are written, in which order, the
// error texts, and the reload after a change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/json/value.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "internal/services/postfix/generator.hpp"
#include "tests/services/postfix/testutil.hpp"
#include "tests/support/standins.hpp"

namespace orvane::postfix {
namespace {

using Strings = std::vector<std::string>;

class ApplyMainCfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = tmp / "main.cf";
    orvane::postfixtest::WriteFile(store, "");
    // "-h name" prints the last stored value (nothing when unset, like an
    // empty parameter); "-e name=value" stores one.
    bin.Add("postconf", {.Script = "store='" + store + "'\n" + R"(case "$1" in
  -h) v=$(grep "^$2=" "$store" | tail -n 1); [ -n "$v" ] && printf '%s\n\n' "${v#*=}"; exit 0 ;;
  -e) printf '%s\n' "$2" >> "$store" ;;
  *) exit 2 ;;
esac)"});
    bin.Add("sudo");
  }

  // Appends a line. Because `-h` returns the last matching line, a later preset of the same name
  // wins.
  void preset(const std::string& name, const std::string& value) {
    orvane::postfixtest::WriteFile(store, orvane::postfixtest::ReadFile(store) + name + "=" + value + "\n");
  }
  // The `name=value` arguments of every `-e` call, in call order.
  Strings writes() const {
    Strings out;
    for (const auto& c : bin.CallsTo("postconf")) {
      if (c.Args.at(0) == "-e") out.push_back(c.Args.at(1));
    }
    return out;
  }

  orvane::postfixtest::TempDir tmp;
  std::string store;
  orvane::testing::StandIns bin;
  Generator gen;
  Context ctx = Context::Background();
};

mailconfig::Config sample() {
  mailconfig::Config c;
  c.Hostname = "mx.example.org";
  c.ListenAddress = "0.0.0.0";
  c.MyNetworks = "127.0.0.0/8, 10.0.0.0/8";
  c.TLSMode = "encrypt";
  c.MessageSizeLimit = 1000;
  return c;
}

TEST_F(ApplyMainCfTest, WritesDifferingParametersInNameOrderThenReloads) {
  preset("myhostname", "  mx.example.org  ");     // same apart from white space
  preset("mynetworks", "127.0.0.0/8,10.0.0.0/8");  // differs in form: rewritten
  preset("message_size_limit", "1000");
  auto c = sample();
  auto r = gen.ApplyMainCf(ctx, c);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  // `Changed` is sorted by parameter name. `message_size_limit` and `myhostname` are absent
  // because their stored values already match.
  const Strings changed = {"inet_interfaces", "mynetworks", "smtp_tls_security_level",
                           "smtpd_tls_security_level"};
  EXPECT_EQ(r.Changed, changed);
  EXPECT_TRUE(r.Reloaded);
  EXPECT_EQ(writes(), (Strings{"inet_interfaces=all", "mynetworks=127.0.0.0/8 10.0.0.0/8",
                               "smtp_tls_security_level=may", "smtpd_tls_security_level=encrypt"}));
  // Every parameter was read, in ascending order, with -h.
  Strings reads;
  for (const auto& call : bin.CallsTo("postconf")) {
    if (call.Args.at(0) == "-h") reads.push_back(call.Args.at(1));
  }
  EXPECT_EQ(reads, (Strings{"inet_interfaces", "message_size_limit", "myhostname", "mynetworks",
                            "smtp_tls_security_level", "smtpd_tls_security_level"}));
  // One reload for the whole batch, not one per written parameter.
  ASSERT_EQ(bin.CallsTo("sudo").size(), 1u);
  EXPECT_EQ(bin.CallsTo("sudo")[0].Args, (Strings{"-n", "postfix", "reload"}));

  // Applying the same record again changes nothing and does not reload.
  bin.Clear();
  // The store now holds every written value, so each read matches and no `-e` or `sudo` call
  // follows.
  auto again = gen.ApplyMainCf(ctx, c);
  ASSERT_FALSE(again.Err);
  EXPECT_TRUE(again.Changed.empty());
  EXPECT_FALSE(again.Reloaded);
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(bin.CallsTo("sudo").empty());
}

TEST_F(ApplyMainCfTest, NothingToApplyRunsNothing) {
  auto none = gen.ApplyMainCf(ctx, nullptr);
  EXPECT_FALSE(none.Err);
  EXPECT_TRUE(none.Changed.empty());
  EXPECT_FALSE(none.Reloaded);
  auto r = gen.ApplyMainCf(ctx, mailconfig::Config{});
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Changed.empty());
  EXPECT_TRUE(bin.Calls().empty());
}

TEST_F(ApplyMainCfTest, ReadFailureStopsWithItsText) {
  bin.Add("postconf", {.ExitCode = 1, .Stderr = "postconf: fatal: open /etc/postfix/main.cf: No such file or directory\n"});
  auto r = gen.ApplyMainCf(ctx, sample());
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(),
            "postconf get inet_interfaces: exit status 1 (postconf: fatal: open /etc/postfix/main.cf: No such "
            "file or directory)");
  EXPECT_TRUE(r.Changed.empty());
  EXPECT_FALSE(r.Reloaded);
  EXPECT_EQ(bin.CallsTo("postconf").size(), 1u);
}

TEST_F(ApplyMainCfTest, WriteFailureKeepsEarlierChangesAndDoesNotReload) {
  // Writes succeed until mynetworks, which postconf refuses.
  bin.Add("postconf", {.Script = "store='" + store + "'\n" + R"(case "$1" in
  -h) exit 0 ;;
  -e) case "$2" in mynetworks=*) echo "postconf: fatal: open /etc/postfix/main.cf: Permission denied" >&2; exit 1 ;; esac
      printf '%s\n' "$2" >> "$store" ;;
esac)"});
  auto r = gen.ApplyMainCf(ctx, sample());
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(),
            "postconf set mynetworks: exit status 1 (postconf: fatal: open /etc/postfix/main.cf: Permission "
            "denied)");
  // `inet_interfaces`, `message_size_limit` and `myhostname` sort before `mynetworks`, so they are
  // written and kept in `Changed` even though the run fails.
  EXPECT_EQ(r.Changed, (Strings{"inet_interfaces", "message_size_limit", "myhostname"}));
  // A failed write skips the reload, even though earlier parameters were already changed.
  EXPECT_FALSE(r.Reloaded);
  EXPECT_TRUE(bin.CallsTo("sudo").empty());
  // Nothing after the failing parameter was attempted.
  EXPECT_EQ(bin.CallsTo("postconf").back().Args, (Strings{"-e", "mynetworks=127.0.0.0/8 10.0.0.0/8"}));
}

TEST_F(ApplyMainCfTest, ReloadFailureIsLoggedWithTheChangedList) {
  // A failing reload does not set `Err`. It is reported only through the warning log checked
  // below, while the writes stand.
  bin.Add("sudo", {.ExitCode = 1, .Stderr = "sudo: a password is required\n"});
  mailconfig::Config c;
  c.Hostname = "gw.example.org";
  c.MaxQueueLifetime = 3600;
  orvane::postfixtest::LogCapture logs;
  auto r = gen.ApplyMainCf(ctx, c);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Changed, (Strings{"maximal_queue_lifetime", "myhostname"}));
  EXPECT_FALSE(r.Reloaded);
  // `MaxQueueLifetime` 3600 is written with a seconds suffix, as "3600s".
  EXPECT_EQ(writes(), (Strings{"maximal_queue_lifetime=3600s", "myhostname=gw.example.org"}));

  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto rec = platform::json::Parse(lines[0]);
  ASSERT_TRUE(rec) << lines[0];
  EXPECT_EQ(rec->Find("level")->AsString(), "WARN");
  EXPECT_EQ(rec->Find("msg")->AsString(), "postfix reload after main.cf change failed");
  EXPECT_EQ(rec->Find("error")->AsString(), "postfix reload: exit status 1 (sudo: a password is required)");
  const auto* changed = rec->Find("changed");
  ASSERT_TRUE(changed && changed->IsArray()) << lines[0];
  ASSERT_EQ(changed->Items().size(), 2u);
  EXPECT_EQ(changed->Items()[0].AsString(), "maximal_queue_lifetime");
  EXPECT_EQ(changed->Items()[1].AsString(), "myhostname");
  // The log record keeps the order of its attributes.
  EXPECT_LT(lines[0].find("\"error\""), lines[0].find("\"changed\""));
}

TEST_F(ApplyMainCfTest, ReloadOffOnlyWrites) {
  // With reloading off, changed parameters are still written and listed, but `sudo` is never run.
  gen.ReloadOnWrite = false;
  mailconfig::Config c;
  c.Hostname = "gw.example.org";
  auto r = gen.ApplyMainCf(ctx, c);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Changed, Strings{"myhostname"});
  EXPECT_FALSE(r.Reloaded);
  EXPECT_TRUE(bin.CallsTo("sudo").empty());
}

TEST_F(ApplyMainCfTest, PostconfComesFromThePostmapFolder) {
  gen.PostmapBinary = "/nonexistent/orvane/sbin/postmap";
  mailconfig::Config c;
  c.Hostname = "gw.example.org";
  auto r = gen.ApplyMainCf(ctx, c);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(),
            "postconf get myhostname: fork/exec /nonexistent/orvane/sbin/postconf: no such file or directory ()");
  EXPECT_TRUE(bin.Calls().empty());
}

// The cases show the rule: a postmap name ending in "postmap" has that ending replaced by
// "postconf" in the same folder, and any other value, empty included, gives plain "postconf".
TEST(PostconfBinary, DerivedFromPostmapBinary) {
  struct Case {
    std::string postmap, want;
  };
  const Case cases[] = {
      {"postmap", "postconf"},
      {"/usr/sbin/postmap", "/usr/sbin/postconf"},
      {"/opt/postfix/bin/postmap", "/opt/postfix/bin/postconf"},
      {"", "postconf"},
      {"/usr/local/bin/postmap-wrapper", "postconf"},
      {"my-postmap", "my-postconf"},
  };
  for (const auto& tc : cases) {
    Generator g;
    g.PostmapBinary = tc.postmap;
    // Streams the input so a failure names the case that broke.
    EXPECT_EQ(g.PostconfBinary(), tc.want) << tc.postmap;
  }
}

}  // namespace
}  // namespace orvane::postfix
