// Rendering, the writing rule, service control and the Generate /
// ApplyMailConfig runs of the Rspamd generator, with stand-ins for sudo and
// systemctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "internal/services/rspamd/generator.hpp"
#include "tests/services/rspamd/fakes.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/paths.hpp"

namespace orvane::rspamd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MemoryDKIMRepo;
using testing::NewKey;
using testing::ReadFile;
using testing::StandIns;
using testing::TempDir;
using Strings = std::vector<std::string>;

namespace log = platform::log;

const platform::Time kAt = platform::Time::Unix(1797400000);  // 2026-12-16T05:46:40Z

std::string stampLine() { return generatedLine(kAt); }

mode_t fileMode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Captures log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::ResetOutput(); }
  Strings Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  Strings lines_;
};

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

TEST(FormatF, Table) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {15, "15.0"},
      {-1, "-1.0"},
      {0, "0.0"},
      {-0.0, "0.0"},
      {0.01, "0.01"},
      {6.5, "6.5"},
      {2.125, "2.125"},
      {-0.5, "-0.5"},
      {2.9999999, "3."},
      {1e-7, "0."},
      {-1e-7, "-0."},
      {0.0000005000001, "0.000001"},
      {123456.1234564, "123456.123456"},
      {1e20, "100000000000000000000."},
      {9007199254740992.0, "9007199254740992.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatF(c.in), c.want) << "formatF(" << c.in << ")";
}

TEST(FormatF, ZeroFallback) {
  EXPECT_EQ(zeroFallback(0, 12), "12.0");
  EXPECT_EQ(zeroFallback(-0.0, 0.01), "0.01");
  EXPECT_EQ(zeroFallback(20, 14), "20.0");
  EXPECT_EQ(zeroFallback(-0.5, -1), "-0.5");
  EXPECT_EQ(zeroFallback(std::nan(""), 6), "NaN");  // NaN is not 0
}

// ---------------------------------------------------------------------------
// Base files
// ---------------------------------------------------------------------------

TEST(Render, EightBaseFilesByteForByte) {
  const FileSet f = Render("127.0.0.1:6379", kAt);
  const std::string h = stampLine() +
                        "\n# Do not edit \xe2\x80\x94 run `orvane-ctl rspamd regenerate` to rebuild.\n\n";
  Strings names;
  for (const auto& [n, c] : f) names.push_back(n);
  EXPECT_THAT(names, ElementsAre("classifier-bayes.conf", "fuzzy_check.conf", "greylist.conf",
                                 "milter_headers.conf", "neural.conf", "ratelimit.conf", "redis.conf",
                                 "replies.conf"));
  EXPECT_EQ(f.at("redis.conf"), h + "servers = \"127.0.0.1:6379\";\ntimeout = 0.5s;\ndb = \"0\";\n");
  EXPECT_EQ(f.at("classifier-bayes.conf"),
            h + "classifier \"bayes\" {\n  name = \"bayes\";\n  min_tokens = 11;\n  backend = \"redis\";\n"
                "  min_learns = 100;\n  autolearn = true;\n  statfile {\n    symbol = \"BAYES_HAM\";\n"
                "    spam = false;\n  }\n  statfile {\n    symbol = \"BAYES_SPAM\";\n    spam = true;\n  }\n}\n");
  EXPECT_EQ(f.at("neural.conf"),
            h + "enabled = true;\ntrain {\n  max_trains = 1000;\n  learning_rate = 0.01;\n}\n");
  EXPECT_EQ(f.at("greylist.conf"), h + "servers = \"127.0.0.1:6379\";\n"
                                       "# Expire unknown sender triplets after 30 days.\nexpire = 30d;\n");
  EXPECT_EQ(f.at("ratelimit.conf"),
            h + "servers = \"127.0.0.1:6379\";\n"
                "# Apply only when a rate-limit symbol fires \xe2\x80\x94 not by default.\nenabled = false;\n");
  EXPECT_EQ(f.at("replies.conf"), h + "servers = \"127.0.0.1:6379\";\naction = \"no action\";\n");
  EXPECT_EQ(f.at("fuzzy_check.conf"),
            h + "# Use the cluster's KeyDB as the fuzzy storage backend so learned\n"
                "# fuzzy hashes converge across peers. Falls back to rspamd.com public\n"
                "# lists until we ship an in-cluster fuzzy_storage worker.\n"
                "storage = \"redis\";\nservers = \"127.0.0.1:6379\";\n");
  EXPECT_EQ(f.at("milter_headers.conf"),
            h + "# Add our `X-Orvane-Spam` / `X-Orvane-Score` headers so\n"
                "# downstream MTAs / mailstore can see rspamd's verdict without guessing.\n"
                "use = [\"x-spamd-result\", \"x-spam-level\", \"authentication-results\"];\n"
                "x-orvane-spam {\n  header = \"X-Orvane-Spam\";\n}\nx-orvane-score {\n"
                "  header = \"X-Orvane-Score\";\n}\n");
}

TEST(Render, HeaderStampIsLocalRFC3339Seconds) {
  const FileSet f = Render("k:1");
  static const std::regex stamp(
      R"(# Generated by orvane-api at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n[^\n]*\n\n[^]*)");
  std::string first;
  for (const auto& [name, content] : f) {
    EXPECT_TRUE(std::regex_match(content, stamp)) << name << ":\n" << content;
    EXPECT_TRUE(content.ends_with("\n")) << name;
    const std::string line = content.substr(0, content.find('\n'));
    if (first.empty()) first = line;
    EXPECT_EQ(line, first) << "one stamp per Render call";
  }
}

TEST(Render, QuoteInServerIsEscapedEverywhereButFuzzy) {
  const std::string server = "kv\"db:6379";
  const FileSet f = Render(server, kAt);
  for (const auto& name : {"redis.conf", "greylist.conf", "ratelimit.conf", "replies.conf"}) {
    EXPECT_THAT(f.at(name), HasSubstr("servers = \"kv\\\"db:6379\";\n")) << name;
  }
  EXPECT_THAT(f.at("fuzzy_check.conf"), HasSubstr("servers = \"kv\"db:6379\";\n"));
  EXPECT_THAT(f.at("fuzzy_check.conf"), ::testing::Not(HasSubstr("\\\"")));
}

// ---------------------------------------------------------------------------
// Policy fragments
// ---------------------------------------------------------------------------

const std::string kFragHeaderNote =
    "# Source: mail_config singleton. Manual edits are overwritten on next PUT /api/v1/mail-config.\n\n";

// The content after the two header lines and the blank line.
std::string body(const std::string& content) {
  auto p = content.find("\n\n");
  return p == std::string::npos ? content : content.substr(p + 2);
}

// The checks that stay on in a default-looking configuration, so that the
// greylist/neural fragments are not produced by accident.
mailconfig::Config checksOn() {
  mailconfig::Config c;
  c.RBLEnabled = c.SPFEnabled = c.DMARCEnabled = c.DKIMEnabled = true;
  return c;
}

// orvane-ctl nuke removes the listed names only: the list is exactly what
// the generator writes into its folder, every fragment switched on.
TEST(OwnedFiles, AreExactlyTheRenderedNames) {
  std::set<std::string> rendered;
  for (const auto& [name, content] : Render("127.0.0.1:6379", kAt)) {
    rendered.insert(name);
    EXPECT_TRUE(content.starts_with(kGeneratedPrefix)) << name;
  }
  mailconfig::Config c = checksOn();
  c.SpamRejectThreshold = 15;
  c.MaxScoreRBL = 12;
  c.AutolearnThresholdSpam = 12;
  c.GreylistingEnabled = true;
  for (const auto& [name, content] : MailConfigFragments(&c, kAt)) {
    rendered.insert(name.ends_with(".override") ? name.substr(0, name.size() - 9) : name);
    EXPECT_TRUE(content.starts_with(kGeneratedPrefix)) << name;
  }
  rendered.emplace(kDKIMSigningFile);
  rendered.emplace(kMultimapFile);
  EXPECT_EQ(rendered, std::set<std::string>(kOwnedFiles.begin(), kOwnedFiles.end()));
  EXPECT_EQ(std::set<std::string>(kOwnedLuaFiles.begin(), kOwnedLuaFiles.end()),
            (std::set<std::string>{"orvane_content_filters.lua", "orvane_sender_filters.lua"}));
}

TEST(Fragments, NullConfigGivesNothing) { EXPECT_TRUE(MailConfigFragments(nullptr, kAt).empty()); }

TEST(Fragments, HeaderAndElevenSwitchesAlways) {
  auto c = checksOn();
  c.ARCEnabled = true;
  c.ChartableEnabled = true;
  const FileSet f = MailConfigFragments(&c, kAt);
  Strings names;
  for (const auto& [n, content] : f) {
    names.push_back(n);
    EXPECT_TRUE(content.starts_with(stampLine() + "\n" + kFragHeaderNote)) << n;
  }
  EXPECT_THAT(names, ElementsAre("arc.conf", "asn.conf", "chartable.conf", "dkim.conf", "dmarc.conf",
                                 "mx_check.conf", "once_received.conf", "phishing.conf", "rbl.conf",
                                 "spf.conf", "surbl.conf"));
  EXPECT_EQ(body(f.at("arc.conf")), "enabled = true;\n");
  EXPECT_EQ(body(f.at("chartable.conf")), "enabled = true;\n");
  EXPECT_EQ(body(f.at("rbl.conf")), "enabled = true;\n");
  EXPECT_EQ(body(f.at("asn.conf")), "enabled = false;\n");
  EXPECT_EQ(body(f.at("surbl.conf")), "enabled = false;\n");
  EXPECT_EQ(body(f.at("once_received.conf")), "enabled = false;\n");
}

TEST(Fragments, ActionsOnlyForSetThresholds) {
  auto c = checksOn();
  EXPECT_FALSE(MailConfigFragments(&c, kAt).count("actions.conf"));
  c.SpamRejectThreshold = 15;
  c.SpamGreylistThreshold = 4.25;
  EXPECT_EQ(body(MailConfigFragments(&c, kAt).at("actions.conf")), "reject = 15.0;\ngreylist = 4.25;\n");
  c = checksOn();
  c.SpamAddHeaderThreshold = 6.5;
  EXPECT_EQ(body(MailConfigFragments(&c, kAt).at("actions.conf")), "add_header = 6.5;\n");
  c.SpamAddHeaderThreshold = std::nan("");
  EXPECT_EQ(body(MailConfigFragments(&c, kAt).at("actions.conf")), "add_header = NaN;\n");
}

TEST(Fragments, GroupsWithFallbacks) {
  auto c = checksOn();
  EXPECT_FALSE(MailConfigFragments(&c, kAt).count("groups.conf"));
  c.MaxScoreAntivirus = 20;
  EXPECT_EQ(body(MailConfigFragments(&c, kAt).at("groups.conf")),
            "group \"antivirus\"   { max_score = 20.0; }\n"
            "group \"rbl\"         { max_score = 12.0; }\n"
            "group \"reputation\"  { max_score = 6.0; }\n"
            "group \"hfilter\"     { max_score = 6.0; }\n");
  c = checksOn();
  c.MaxScoreHFilter = 2.5;
  EXPECT_THAT(MailConfigFragments(&c, kAt).at("groups.conf"),
              HasSubstr("group \"antivirus\"   { max_score = 14.0; }\n"));
}

TEST(Fragments, Autolearn) {
  auto c = checksOn();
  EXPECT_FALSE(MailConfigFragments(&c, kAt).count("classifier-bayes-autolearn.conf"));
  c.AutolearnThresholdHam = -0.5;
  EXPECT_EQ(body(MailConfigFragments(&c, kAt).at("classifier-bayes-autolearn.conf")),
            "classifier \"bayes\" {\n  autolearn {\n    spam_threshold = 12.0;\n"
            "    ham_threshold  = -0.5;\n    check_balance  = true;\n  }\n}\n");
  c = checksOn();
  c.AutolearnThresholdSpam = 9;
  EXPECT_THAT(MailConfigFragments(&c, kAt).at("classifier-bayes-autolearn.conf"),
              HasSubstr("    spam_threshold = 9.0;\n    ham_threshold  = -1.0;\n"));
}

TEST(Fragments, GreylistAndNeuralConditions) {
  const struct {
    const char* name;
    void (*change)(mailconfig::Config&);
    bool produced;
  } cases[] = {
      {"all checks on, greylisting and neural off", [](mailconfig::Config&) {}, false},
      {"greylisting on", [](mailconfig::Config& c) { c.GreylistingEnabled = true; }, true},
      {"neural on", [](mailconfig::Config& c) { c.NeuralEnabled = true; }, true},
      {"rbl off", [](mailconfig::Config& c) { c.RBLEnabled = false; }, true},
      {"spf off", [](mailconfig::Config& c) { c.SPFEnabled = false; }, true},
      {"dmarc off", [](mailconfig::Config& c) { c.DMARCEnabled = false; }, true},
      {"dkim off", [](mailconfig::Config& c) { c.DKIMEnabled = false; }, true},
      {"arc off changes nothing", [](mailconfig::Config& c) { c.ARCEnabled = false; }, false},
  };
  for (const auto& tc : cases) {
    auto c = checksOn();
    tc.change(c);
    const FileSet f = MailConfigFragments(&c, kAt);
    EXPECT_EQ(f.count("greylist.conf.override"), tc.produced ? 1u : 0u) << tc.name;
    EXPECT_EQ(f.count("neural.conf.override"), tc.produced ? 1u : 0u) << tc.name;
  }

  auto c = checksOn();
  c.GreylistingEnabled = true;
  auto f = MailConfigFragments(&c, kAt);
  EXPECT_EQ(body(f.at("greylist.conf.override")), "enabled = true;\n");
  EXPECT_EQ(body(f.at("neural.conf.override")), "enabled = false;\ntrain {\n  learning_rate = 0.01;\n}\n");
  c.NeuralEnabled = true;
  c.GreylistingEnabled = false;
  c.NeuralLearningRate = 0.005;
  f = MailConfigFragments(&c, kAt);
  EXPECT_EQ(body(f.at("greylist.conf.override")), "enabled = false;\n");
  EXPECT_EQ(body(f.at("neural.conf.override")), "enabled = true;\ntrain {\n  learning_rate = 0.005;\n}\n");
}

// ---------------------------------------------------------------------------
// DKIM signing file
// ---------------------------------------------------------------------------

std::string maskStamp(const std::string& s) {
  static const std::regex stamp(R"(# Generated by orvane-api at [^\n]+\n)");
  return std::regex_replace(s, stamp, "# Generated by orvane-api at <TIME>\n");
}

dkim::Key plainKey(std::string domain, std::string selector) {
  dkim::Key k;
  k.DomainName = std::move(domain);
  k.Selector = std::move(selector);
  k.Active = true;
  return k;
}

TEST(RenderDKIM, GoldenFile) {
  // Out of order on purpose, with a key that has no domain name (skipped).
  std::vector<dkim::Key> keys = {plainKey("example.org", "s2"), plainKey("b.example", "mail"),
                                 plainKey("", "orphan"), plainKey("example.org", "s1"),
                                 plainKey("a.example", "x.y-1")};
  const std::string got = maskStamp(RenderDKIM("/etc/orvane/dkim", keys, kAt));
  const std::string want = ReadFile(orvane::testing::SourceDir() + "/tests/services/rspamd/golden/dkim_signing.conf");
  EXPECT_EQ(got, want);
  // Any input order gives the same file.
  std::reverse(keys.begin(), keys.end());
  EXPECT_EQ(maskStamp(RenderDKIM("/etc/orvane/dkim", keys, kAt)), want);
}

TEST(RenderDKIM, NoKeys) {
  const std::string h = stampLine() + "\n# Per-domain DKIM signing keys materialised by orvane-api.\n\n";
  EXPECT_EQ(RenderDKIM("/k", {}, kAt), h + "# No DKIM keys configured yet.\nenabled = false;\n");
  EXPECT_EQ(RenderDKIM("/k", {plainKey("", "s")}, kAt), h + "# No DKIM keys configured yet.\nenabled = false;\n");
}

TEST(RenderDKIM, QuotesPathsAndNames) {
  const std::string s = RenderDKIM("/key \"dir\"/", {plainKey("example.org", "sel")}, kAt);
  EXPECT_THAT(s, HasSubstr("    path = \"/key \\\"dir\\\"/example.org.sel.key\";\n"));
}

// ---------------------------------------------------------------------------
// Writing rule
// ---------------------------------------------------------------------------

TEST(WriteRule, StripTimestampedHeader) {
  EXPECT_EQ(stripTimestampedHeader("# Generated by x at 1\n# keep\nbody\n"), "# keep\nbody\n\n");
  EXPECT_EQ(stripTimestampedHeader("a\nb"), "a\nb\n");
  EXPECT_NE(stripTimestampedHeader("a\nb"), stripTimestampedHeader("a\nb\n"));
  EXPECT_EQ(stripTimestampedHeader("-- Generated by x\nlocal a\n"), "-- Generated by x\nlocal a\n\n");
  EXPECT_EQ(stripTimestampedHeader("-- Generated by x\nlocal a\n", HeaderStyle::Lua), "local a\n\n");
  EXPECT_EQ(stripTimestampedHeader("# Generated by y\nlocal a\n", HeaderStyle::Lua), "local a\n\n");
}

TEST(WriteRule, HeaderInsensitiveAndMode0644) {
  TempDir dir;
  const std::string p = dir / "a.conf";
  auto w = writeIfChanged(p, "# Generated by orvane-api at 1\nx = 1;\n");
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w);
  EXPECT_EQ(fileMode(p), 0644u);
  w = writeIfChanged(p, "# Generated by orvane-api at 2\nx = 1;\n");
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  EXPECT_EQ(ReadFile(p), "# Generated by orvane-api at 1\nx = 1;\n");
  w = writeIfChanged(p, "# Generated by orvane-api at 3\nx = 2;\n");
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w);
  EXPECT_EQ(ReadFile(p), "# Generated by orvane-api at 3\nx = 2;\n");
}

TEST(WriteRule, LuaStyleIgnoresDashStamp) {
  TempDir dir;
  const std::string p = dir / "f.lua";
  ASSERT_TRUE(*writeIfChanged(p, "-- Generated by orvane-api at 1\nreturn nil\n", HeaderStyle::Lua));
  EXPECT_FALSE(*writeIfChanged(p, "-- Generated by orvane-api at 2\nreturn nil\n", HeaderStyle::Lua));
  // The conf style sees the Lua stamp as content.
  EXPECT_TRUE(*writeIfChanged(p, "-- Generated by orvane-api at 3\nreturn nil\n"));
  EXPECT_TRUE(*writeIfChanged(p, "-- Generated by orvane-api at 4\nreturn 1\n", HeaderStyle::Lua));
  EXPECT_EQ(ReadFile(p), "-- Generated by orvane-api at 4\nreturn 1\n");
}

TEST(WriteRule, ErrorsFromTheFileSystem) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  auto w = writeIfChanged(dir / "sub", "x\n");  // a directory where the file should be
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Text(), HasSubstr(dir / "sub"));
}

// ---------------------------------------------------------------------------
// Service control
// ---------------------------------------------------------------------------

TEST(ServiceControl, ArgvAndErrorTexts) {
  StandIns bin;
  bin.Add("sudo", {.ExitCode = 1, .Stderr = "  sudo: a password is required \n"});
  bin.Add("systemctl", {.ExitCode = 3, .Stderr = "Unit rspamd.service not loaded.\n"});
  Generator g;
  const auto ctx = Context::Background();

  auto st = g.reload(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "systemctl reload rspamd: exit status 3 (Unit rspamd.service not loaded.)");
  st = g.reloadWithSudo(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sudo systemctl reload rspamd: exit status 1 (sudo: a password is required)");
  st = g.restartRspamd(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sudo systemctl restart rspamd: exit status 1 (sudo: a password is required)");

  EXPECT_EQ(bin.CallsTo("systemctl").at(0).Argv(), (Strings{"systemctl", "reload", "rspamd.service"}));
  auto sudo = bin.CallsTo("sudo");
  ASSERT_EQ(sudo.size(), 2u);
  EXPECT_EQ(sudo[0].Argv(), (Strings{"sudo", "-n", "systemctl", "reload", "rspamd.service"}));
  EXPECT_EQ(sudo[1].Argv(), (Strings{"sudo", "-n", "systemctl", "restart", "rspamd.service"}));

  // Another service manager binary is used as given; an empty one means
  // "systemctl" under sudo.
  bin.Clear();
  bin.Add("sudo");
  g.SystemctlBinary = "/usr/local/bin/sc";
  ASSERT_TRUE(g.reloadWithSudo(ctx));
  g.SystemctlBinary = "";
  ASSERT_TRUE(g.restartRspamd(ctx));
  sudo = bin.CallsTo("sudo");
  EXPECT_EQ(sudo.at(0).Argv(), (Strings{"sudo", "-n", "/usr/local/bin/sc", "reload", "rspamd.service"}));
  EXPECT_EQ(sudo.at(1).Argv(), (Strings{"sudo", "-n", "systemctl", "restart", "rspamd.service"}));
  EXPECT_FALSE(g.reload(ctx));  // no sudo fallback for the plain reload
}

// ---------------------------------------------------------------------------
// Generate
// ---------------------------------------------------------------------------

class GenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_.Add("systemctl");
    bin_.Add("sudo");
    gen_.Dir = dir_ / "local.d";
    gen_.DKIMKeyDir = dir_ / "dkim";
    gen_.KeydbServer = "10.0.0.5:6379";
  }
  StandIns bin_;
  TempDir dir_;
  Generator gen_;
  Context ctx_ = Context::Background();
};

TEST_F(GenerateTest, FirstRunWritesAndReloadsThenNothing) {
  auto res = gen_.Generate(ctx_);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Dir, gen_.Dir);
  EXPECT_EQ(res->Files.size(), 8u);  // no DKIM repository: no signing file
  EXPECT_THAT(res->Touched, ElementsAre("classifier-bayes.conf", "fuzzy_check.conf", "greylist.conf",
                                        "milter_headers.conf", "neural.conf", "ratelimit.conf", "redis.conf",
                                        "replies.conf"));
  EXPECT_TRUE(res->Reloaded);
  EXPECT_FALSE(std::filesystem::exists(gen_.DKIMKeyDir));
  EXPECT_EQ(fileMode(gen_.Dir + "/redis.conf"), 0644u);
  EXPECT_EQ(ReadFile(gen_.Dir + "/redis.conf"), res->Files.at("redis.conf"));
  ASSERT_EQ(bin_.CallsTo("systemctl").size(), 1u);
  EXPECT_EQ(bin_.CallsTo("systemctl")[0].Argv(), (Strings{"systemctl", "reload", "rspamd.service"}));
  EXPECT_TRUE(bin_.CallsTo("sudo").empty());

  // Another second, another stamp: nothing written, no reload.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string before = ReadFile(gen_.Dir + "/redis.conf");
  res = gen_.Generate(ctx_);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Touched.empty());
  EXPECT_FALSE(res->Reloaded);
  EXPECT_EQ(bin_.CallsTo("systemctl").size(), 1u);
  EXPECT_EQ(ReadFile(gen_.Dir + "/redis.conf"), before);
  EXPECT_NE(res->Files.at("redis.conf"), before) << "the fresh render carries a new stamp";
}

TEST_F(GenerateTest, ReloadFailureIsLoggedNotAnError) {
  bin_.Add("systemctl", {.ExitCode = 1, .Stderr = "Failed to reload rspamd.service\n"});
  LogCapture logs;
  auto res = gen_.Generate(ctx_);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Touched.size(), 8u);
  EXPECT_FALSE(res->Reloaded);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"level\":\"WARN\",\"msg\":\"rspamd reload failed\""));
  EXPECT_THAT(lines[0], HasSubstr("\"error\":\"systemctl reload rspamd: exit status 1 (Failed to reload rspamd.service)\""));
}

TEST_F(GenerateTest, ReloadOnWriteOff) {
  gen_.ReloadOnWrite = false;
  auto res = gen_.Generate(ctx_);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Touched.size(), 8u);
  EXPECT_FALSE(res->Reloaded);
  EXPECT_TRUE(bin_.Calls().empty());
}

TEST_F(GenerateTest, DKIMStepWritesSigningFileAndKeys) {
  auto repo = std::make_shared<MemoryDKIMRepo>();
  repo->Active = {NewKey(1, "example.org", "s1"), NewKey(2, "example.net", "mail")};
  gen_.DKIMRepo = repo;
  auto res = gen_.Generate(ctx_);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(res->Touched, ::testing::Contains("dkim_signing.conf"));
  EXPECT_EQ(res->Touched.size(), 9u);
  EXPECT_TRUE(std::is_sorted(res->Touched.begin(), res->Touched.end()));
  const std::string conf = ReadFile(gen_.Dir + "/dkim_signing.conf");
  EXPECT_THAT(conf, HasSubstr("  \"example.net\" {\n    path = \"" + gen_.DKIMKeyDir +
                              "/example.net.mail.key\";\n    selector = \"mail\";\n  }\n"));
  for (const auto& k : repo->Active) {
    const std::string path = dkim::KeyFilePath(gen_.DKIMKeyDir, k);
    EXPECT_EQ(fileMode(path), 0640u) << path;
    auto want = dkim::RspamdKeyFromPEM(k.PrivateKeyPEM);
    ASSERT_TRUE(want);
    EXPECT_EQ(ReadFile(path), *want);
  }
  EXPECT_EQ(fileMode(gen_.DKIMKeyDir), 0750u);

  // Key files are rewritten every run but never reported.
  std::filesystem::remove(dkim::KeyFilePath(gen_.DKIMKeyDir, repo->Active[0]));
  res = gen_.Generate(ctx_);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Touched.empty());
  EXPECT_TRUE(std::filesystem::exists(dkim::KeyFilePath(gen_.DKIMKeyDir, repo->Active[0])));

  // A deactivated key leaves the signing file; its key file stays.
  repo->Active.erase(repo->Active.begin());
  res = gen_.Generate(ctx_);
  ASSERT_TRUE(res);
  EXPECT_THAT(res->Touched, ElementsAre("dkim_signing.conf"));
  EXPECT_THAT(ReadFile(gen_.Dir + "/dkim_signing.conf"), ::testing::Not(HasSubstr("example.org")));
  EXPECT_TRUE(std::filesystem::exists(gen_.DKIMKeyDir + "/example.org.s1.key"));
}

TEST(GeneratorDirs, EmptyMeansDefault) {
  Generator g;
  EXPECT_EQ(g.Dir, "/etc/rspamd/local.d");
  EXPECT_EQ(g.KeydbServer, "127.0.0.1:6379");
  EXPECT_EQ(g.SystemctlBinary, "systemctl");
  EXPECT_TRUE(g.ReloadOnWrite);
  g.DKIMKeyDir = "";
  g.MapDir = "";
  EXPECT_EQ(g.keyDir(), "/etc/orvane/dkim");
  EXPECT_EQ(g.mapDir(), "/etc/orvane/rspamd-maps");
}

TEST_F(GenerateTest, DKIMErrorsEndTheRunBeforeAnyWrite) {
  auto repo = std::make_shared<MemoryDKIMRepo>();
  gen_.DKIMRepo = repo;
  repo->ListErr = Error("connection refused");
  auto res = gen_.Generate(ctx_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "list dkim keys: connection refused");
  EXPECT_FALSE(std::filesystem::exists(gen_.Dir));

  repo->ListErr.reset();
  repo->Active = {NewKey(1, "example.org", "s1")};
  testing::WriteFile(gen_.DKIMKeyDir, "a file where the key folder belongs");
  res = gen_.Generate(ctx_);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), ::testing::StartsWith("write dkim keys: mkdir " + gen_.DKIMKeyDir));
  EXPECT_FALSE(std::filesystem::exists(gen_.Dir));
  EXPECT_TRUE(bin_.Calls().empty());
}

TEST_F(GenerateTest, WriteErrorIsReturnedUnchangedWithoutReload) {
  std::filesystem::create_directories(gen_.Dir + "/redis.conf");
  auto res = gen_.Generate(ctx_);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().Text(), HasSubstr(gen_.Dir + "/redis.conf"));
  EXPECT_FALSE(res.error().Text().starts_with("write "));
  EXPECT_TRUE(bin_.Calls().empty());
}

// ---------------------------------------------------------------------------
// ApplyMailConfig
// ---------------------------------------------------------------------------

TEST_F(GenerateTest, ApplyMailConfigRenamesOverridesAndReloadsWithSudo) {
  auto c = checksOn();
  c.GreylistingEnabled = true;
  c.SpamRejectThreshold = 15;
  auto ap = gen_.ApplyMailConfig(ctx_, c);
  ASSERT_FALSE(ap.Err) << ap.Err->Text();
  EXPECT_THAT(ap.Changed, ElementsAre("actions.conf", "arc.conf", "asn.conf", "chartable.conf", "dkim.conf",
                                      "dmarc.conf", "greylist.conf", "mx_check.conf", "neural.conf",
                                      "once_received.conf", "phishing.conf", "rbl.conf", "spf.conf",
                                      "surbl.conf"));
  EXPECT_TRUE(ap.Reloaded);
  EXPECT_FALSE(std::filesystem::exists(gen_.Dir + "/greylist.conf.override"));
  EXPECT_EQ(body(ReadFile(gen_.Dir + "/greylist.conf")), "enabled = true;\n");
  ASSERT_EQ(bin_.CallsTo("sudo").size(), 1u);
  EXPECT_EQ(bin_.CallsTo("sudo")[0].Argv(), (Strings{"sudo", "-n", "systemctl", "reload", "rspamd.service"}));
  EXPECT_TRUE(bin_.CallsTo("systemctl").empty());

  // Unchanged: nothing written, no reload.
  ap = gen_.ApplyMailConfig(ctx_, c);
  ASSERT_FALSE(ap.Err);
  EXPECT_TRUE(ap.Changed.empty());
  EXPECT_FALSE(ap.Reloaded);
  EXPECT_EQ(bin_.CallsTo("sudo").size(), 1u);

  // Generate then puts the base greylist/neural back; the next apply takes
  // them over again.
  auto res = gen_.Generate(ctx_);
  ASSERT_TRUE(res);
  EXPECT_THAT(res->Touched, ::testing::IsSupersetOf({"greylist.conf", "neural.conf"}));
  ap = gen_.ApplyMailConfig(ctx_, c);
  EXPECT_THAT(ap.Changed, ElementsAre("greylist.conf", "neural.conf"));
}

TEST_F(GenerateTest, ApplyMailConfigLeavesFragmentsNotProduced) {
  auto c = checksOn();
  c.SpamRejectThreshold = 10;
  ASSERT_FALSE(gen_.ApplyMailConfig(ctx_, c).Err);
  c.SpamRejectThreshold = 0;
  auto ap = gen_.ApplyMailConfig(ctx_, c);
  ASSERT_FALSE(ap.Err);
  EXPECT_TRUE(ap.Changed.empty());
  EXPECT_EQ(body(ReadFile(gen_.Dir + "/actions.conf")), "reject = 10.0;\n");
  // Base greylist.conf and neural.conf stay when no override is produced.
  ASSERT_TRUE(gen_.Generate(ctx_));
  ap = gen_.ApplyMailConfig(ctx_, c);
  EXPECT_TRUE(ap.Changed.empty());
  EXPECT_THAT(ReadFile(gen_.Dir + "/neural.conf"), HasSubstr("max_trains = 1000;"));
}

TEST_F(GenerateTest, ApplyMailConfigNullDoesNothing) {
  auto ap = gen_.ApplyMailConfig(ctx_, nullptr);
  EXPECT_FALSE(ap.Err);
  EXPECT_TRUE(ap.Changed.empty());
  EXPECT_FALSE(ap.Reloaded);
  EXPECT_FALSE(std::filesystem::exists(gen_.Dir));
}

TEST_F(GenerateTest, ApplyMailConfigReloadFailureStillReportsFiles) {
  bin_.Add("sudo", {.ExitCode = 1, .Stderr = "Job for rspamd.service failed\n"});
  LogCapture logs;
  auto ap = gen_.ApplyMailConfig(ctx_, checksOn());
  ASSERT_FALSE(ap.Err);
  EXPECT_EQ(ap.Changed.size(), 11u);
  EXPECT_FALSE(ap.Reloaded);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"rspamd reload after mail_config change failed\""));
  EXPECT_THAT(lines[0], HasSubstr("\"error\":\"sudo systemctl reload rspamd: exit status 1 (Job for rspamd.service failed)\""));
  EXPECT_THAT(lines[0], HasSubstr("\"changed\":[\"arc.conf\",\"asn.conf\","));
}

TEST_F(GenerateTest, ApplyMailConfigWriteErrorNamesTheFile) {
  std::filesystem::create_directories(gen_.Dir + "/dkim.conf");  // third in name order
  auto ap = gen_.ApplyMailConfig(ctx_, checksOn());
  ASSERT_TRUE(ap.Err);
  EXPECT_THAT(ap.Err->Text(), ::testing::StartsWith("write dkim.conf: "));
  EXPECT_THAT(ap.Changed, ElementsAre("arc.conf", "asn.conf", "chartable.conf"));
  EXPECT_FALSE(ap.Reloaded);
  EXPECT_TRUE(bin_.Calls().empty());
}

TEST_F(GenerateTest, ApplyMailConfigDirectoryError) {
  testing::WriteFile(dir_ / "file", "x");
  gen_.Dir = dir_ / "file/local.d";
  auto ap = gen_.ApplyMailConfig(ctx_, checksOn());
  ASSERT_TRUE(ap.Err);
  EXPECT_THAT(ap.Err->Text(), HasSubstr("mkdir"));
  EXPECT_TRUE(ap.Changed.empty());
}

}  // namespace
}  // namespace orvane::rspamd
