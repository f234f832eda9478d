// POST /api/v1/rspamd/regenerate and the mail-config apply hook of the
// Rspamd generator, through a real server with temp folders and stand-ins
// for sudo and systemctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/handlers/rspamd.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/services/mailconfig/config.hpp"
#include "internal/services/mailfilters/filters.hpp"
#include "internal/services/rspamd/generator.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class MemoryMailConfig final : public mailconfig::Repo {
 public:
  // When empty, Get fails with the text that the unreadable-config test expects to find in its
  // log.
  std::optional<mailconfig::Config> Stored;
  Result<mailconfig::Config> Get(const Context&) override {
    if (!Stored) return Failf("no rows in result set");
    return *Stored;
  }
  // Keeps the last written config and returns it unchanged.
  Result<mailconfig::Config> Update(const Context&, const mailconfig::Config& c) override {
    Stored = c;
    return c;
  }
};

// Empty filter tables, or a failure for the two listings the generator uses.
class MemoryFilters final : public mailfilters::Repo {
 public:
  // When set, only the two full listings fail with it; the per-user listings stay empty.
  std::optional<Error> Fail_;
  using Senders = std::vector<mailfilters::SenderFilter>;
  using Contents = std::vector<mailfilters::ContentFilter>;
  Result<Senders> ListSenders(const Context&) override {
    if (Fail_) return Fail(*Fail_);
    return Senders{};
  }
  Result<Senders> ListSendersForUser(const Context&, std::string_view) override { return Senders{}; }
  Result<mailfilters::SenderFilter> GetSender(const Context&, int64_t) override { return Failf("unused"); }
  Result<mailfilters::SenderFilter> CreateSender(const Context&, mailfilters::SenderFilter) override {
    return Failf("unused");
  }
  Result<mailfilters::SenderFilter> UpdateSender(const Context&, int64_t, mailfilters::SenderFilter) override {
    return Failf("unused");
  }
  Status DeleteSender(const Context&, int64_t) override { return Failf("unused"); }
  Result<mailfilters::SenderFilter> CreateUserSender(const Context&, mailfilters::SenderFilter, int64_t) override {
    return Failf("unused");
  }
  Result<Contents> ListContents(const Context&) override {
    if (Fail_) return Fail(*Fail_);
    return Contents{};
  }
  Result<Contents> ListContentsForUser(const Context&, std::string_view) override { return Contents{}; }
  Result<mailfilters::ContentFilter> GetContent(const Context&, int64_t) override { return Failf("unused"); }
  Result<mailfilters::ContentFilter> CreateContent(const Context&, mailfilters::ContentFilter) override {
    return Failf("unused");
  }
  Result<mailfilters::ContentFilter> UpdateContent(const Context&, int64_t, mailfilters::ContentFilter) override {
    return Failf("unused");
  }
  Status DeleteContent(const Context&, int64_t) override { return Failf("unused"); }
  Result<mailfilters::ContentFilter> CreateUserContent(const Context&, mailfilters::ContentFilter, int64_t) override {
    return Failf("unused");
  }
};

class RspamdHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin.Add("systemctl");
    bin.Add("sudo");
    gen = std::make_shared<rspamd::Generator>();
    gen->Dir = dir / "local.d";
    gen->MapDir = dir / "maps";
    gen->LuaDir = dir / "lua.local.d";
    gen->DKIMKeyDir = dir / "dkim";
    // A config with a reject threshold and RBL, SPF, DMARC and DKIM turned on; greylisting keeps
    // its default unless a test sets it.
    cfg->Stored = mailconfig::Config{};
    cfg->Stored->SpamRejectThreshold = 15;
    cfg->Stored->RBLEnabled = cfg->Stored->SPFEnabled = cfg->Stored->DMARCEnabled = cfg->Stored->DKIMEnabled = true;
  }
  // Routes must be registered before the live server starts. Either repo may be null, which leaves
  // its steps out of the answer, as BaseOnly shows.
  void serve(std::shared_ptr<mailconfig::Repo> mc, std::shared_ptr<mailfilters::Repo> f) {
    handler = std::make_unique<RspamdHandler>(gen, std::move(mc), std::move(f));
    auto api = engine.Sub("/api/v1");
    handler->Register(api);
    server = std::make_unique<orvane::testing::LiveServer>(engine);
    server->Start();
  }
  // Transport failures throw, so a test stops instead of reading an empty response.
  http::ClientResponse post() {
    http::ClientRequest r;
    r.Method = "POST";
    r.URL = server->URL() + "/api/v1/rspamd/regenerate";
    auto res = http::Client().Do(Context::WithTimeout(Context::Background(), 20s), r);
    if (!res) throw std::runtime_error(res.error().Text());
    return *res;
  }
  // Keeps member order, so tests also check the order in which the answer lists its keys.
  static std::vector<std::string> keys(const std::string& body) {
    auto v = platform::json::Parse(body);
    if (!v) throw std::runtime_error(body);
    std::vector<std::string> out;
    for (const auto& m : v->Members()) out.push_back(m.Key);
    return out;
  }

  orvane::testing::StandIns bin;
  orvane::testing::TempDir dir;
  std::shared_ptr<rspamd::Generator> gen;
  std::shared_ptr<MemoryMailConfig> cfg = std::make_shared<MemoryMailConfig>();
  http::Engine engine;
  std::unique_ptr<RspamdHandler> handler;
  std::unique_ptr<orvane::testing::LiveServer> server;
};

// With the base step alone, the first post writes eight files and reloads once through systemctl.
// The second post finds them unchanged, reports a null list and makes no further call.
TEST_F(RspamdHandlerTest, BaseOnly) {
  serve(nullptr, nullptr);
  auto res = post();
  ASSERT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body,
            R"({"base_reload":true,"base_touched":["classifier-bayes.conf","fuzzy_check.conf","greylist.conf",)"
            R"("milter_headers.conf","neural.conf","ratelimit.conf","redis.conf","replies.conf"]})");
  res = post();
  EXPECT_EQ(res.Body, R"({"base_reload":false,"base_touched":null})");
  EXPECT_EQ(bin.CallsTo("systemctl").size(), 1u);
}

// The answer's keys come sorted, with each step's changed list next to its reload flag.
TEST_F(RspamdHandlerTest, AllFourStepsInOrder) {
  serve(cfg, std::make_shared<MemoryFilters>());
  auto res = post();
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(keys(res.Body),
            (std::vector<std::string>{"base_reload", "base_touched", "content_changed", "content_reload",
                                      "filters_changed", "filters_reload", "mail_config_changed",
                                      "mail_config_reload"}));
  EXPECT_THAT(res.Body, HasSubstr(R"("mail_config_changed":["actions.conf","arc.conf",)"));
  EXPECT_THAT(res.Body, HasSubstr(R"("content_changed":["orvane_content_filters.lua"],"content_reload":true)"));
  EXPECT_THAT(res.Body, HasSubstr(R"("filters_reload":true)"));
  // Generate reloads without sudo; the three apply steps use sudo.
  EXPECT_EQ(bin.CallsTo("systemctl").size(), 1u);
  auto sudo = bin.CallsTo("sudo");
  ASSERT_EQ(sudo.size(), 3u);
  // Index 2 of each recorded sudo call's arguments holds the service action.
  EXPECT_EQ(sudo[0].Args.at(2), "reload");
  EXPECT_EQ(sudo[1].Args.at(2), "restart");  // the new scoped-sender Lua file
  EXPECT_EQ(sudo[2].Args.at(2), "restart");

  // A second post with the same inputs changes nothing, so every list is null and no step reloads.
  res = post();
  EXPECT_EQ(res.Body,
            R"({"base_reload":false,"base_touched":null,"content_changed":null,"content_reload":false,)"
            R"("filters_changed":null,"filters_reload":false,"mail_config_changed":null,"mail_config_reload":false})");
}

// With greylisting on, the base and mail-config steps produce different greylist.conf and
// neural.conf. So on the second post each step rewrites both files again and reports a reload.
TEST_F(RspamdHandlerTest, GreylistOverrideIsRewrittenByBothSteps) {
  cfg->Stored->GreylistingEnabled = true;
  serve(cfg, nullptr);
  ASSERT_EQ(post().Status, 200);
  auto res = post();
  EXPECT_EQ(res.Body, R"({"base_reload":true,"base_touched":["greylist.conf","neural.conf"],)"
                      R"("mail_config_changed":["greylist.conf","neural.conf"],"mail_config_reload":true})");
}

TEST_F(RspamdHandlerTest, StepErrorsBecomeKeysAndTheAnswerStays200) {
  // The base directory is a file; the maps and Lua folders are fine.
  orvane::testing::WriteFile(dir / "local.d", "not a folder");
  auto filters = std::make_shared<MemoryFilters>();
  // One injected failure surfaces twice, each time prefixed by the listing that failed.
  filters->Fail_ = Error("filters table gone");
  serve(cfg, filters);
  auto res = post();
  ASSERT_EQ(res.Status, 200);
  auto v = platform::json::Parse(res.Body);
  ASSERT_TRUE(v);
  EXPECT_EQ(keys(res.Body), (std::vector<std::string>{"base_error", "content_error", "filters_error",
                                                      "mail_config_error"}));
  EXPECT_THAT(v->Find("base_error")->AsString(), HasSubstr("mkdir " + (dir / "local.d")));
  EXPECT_THAT(v->Find("mail_config_error")->AsString(), HasSubstr("mkdir " + (dir / "local.d")));
  EXPECT_EQ(v->Find("filters_error")->AsString(), "list sender filters: filters table gone");
  EXPECT_EQ(v->Find("content_error")->AsString(), "list content filters: filters table gone");
  EXPECT_TRUE(bin.Calls().empty());
}

// A failed mail-config read is logged once and skips its step, leaving only the base keys.
TEST_F(RspamdHandlerTest, UnreadableMailConfigLeavesItsKeysOut) {
  cfg->Stored.reset();
  std::vector<std::string> logs;
  platform::log::SetOutput([&](std::string_view l) { logs.emplace_back(l); });
  serve(cfg, nullptr);
  auto res = post();
  // Output is restored before the assertions, so a failing ASSERT can't leave the logger writing
  // into this local vector.
  platform::log::ResetOutput();
  EXPECT_EQ(keys(res.Body), (std::vector<std::string>{"base_reload", "base_touched"}));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], HasSubstr(R"("msg":"rspamd regenerate: mail_config read failed","error":"no rows in result set")"));
}

// The first apply writes twelve mail-config files, starting with actions.conf, and asks for a
// reload. Reapplying the same config writes nothing. Once the folder is replaced by a file, the
// next apply fails with a mkdir error.
TEST_F(RspamdHandlerTest, MailConfigApplyHook) {
  auto apply = RspamdApplyMailConfig(gen);
  auto r = apply(Context::Background(), *cfg->Stored);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Changed.size(), 12u);
  EXPECT_EQ(r->Changed.front(), "actions.conf");
  EXPECT_TRUE(r->Reload);
  r = apply(Context::Background(), *cfg->Stored);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Changed.empty());
  EXPECT_FALSE(r->Reload);

  // The folder is removed first because it now holds generated files; a plain file at its path
  // then makes directory creation fail.
  std::filesystem::remove_all(gen->Dir);
  orvane::testing::WriteFile(gen->Dir, "file");
  r = apply(Context::Background(), *cfg->Stored);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("mkdir"));
}

}  // namespace
}  // namespace orvane::handlers
