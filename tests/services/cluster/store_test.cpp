#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/services/cluster/cluster.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::cluster {
namespace {

using namespace std::chrono_literals;
using platform::Time;
using testing::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A clock fixed at t.
Clock at(Time t) {
  return [t] { return t; };
}

const Time kT0 = Time::Unix(1772359200, 500000000);  // 2026-03-01T10:00:00.5Z

Node node(std::string id, std::string apiURL = "https://peer.example.com") {
  Node n;
  n.ID = std::move(id);
  n.FQDN = "peer.example.com";
  n.APIURL = std::move(apiURL);
  n.Role = "replica";
  return n;
}

std::vector<std::string> idsOf(const State& st) {
  std::vector<std::string> ids;
  for (const auto& n : st.Nodes.value_or(std::vector<Node>{})) ids.push_back(n.ID);
  return ids;
}

TEST(ClusterStore, FreshStoreHasNullNodeList) {
  TempDir dir;
  Store store(dir / "var/lib/orvane");
  auto st = store.Load();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(st->Nodes.has_value());
  EXPECT_FALSE(st->Tokens.has_value());
  EXPECT_EQ(platform::json::Encode(*st), R"({"local_node_id":"","nodes":null,"tokens":null})");
  EXPECT_FALSE(std::filesystem::exists(dir / "var/lib/orvane")) << "a read creates nothing";
}

TEST(ClusterStore, FirstTokenCreatesFolderAndFile) {
  TempDir dir;
  const std::string d = dir / "var/lib/orvane";
  Store store(d);
  auto tok = store.IssueJoinToken("admin", "  rack 2\n", at(kT0));
  ASSERT_TRUE(tok) << tok.error().Text();

  ASSERT_EQ(tok->Token.size(), 43u);
  EXPECT_TRUE(std::all_of(tok->Token.begin(), tok->Token.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  })) << tok->Token;
  EXPECT_EQ(tok->CreatedAt, kT0);
  EXPECT_EQ(tok->ExpiresAt, kT0.Add(24h));
  EXPECT_EQ(tok->IssuedBy, "admin");
  EXPECT_EQ(tok->Note, "rack 2");

  EXPECT_EQ(modeOf(d), 0700u);
  EXPECT_EQ(modeOf(d + "/cluster.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(d + "/cluster.json.tmp"));
  EXPECT_EQ(testing::ReadFile(d + "/cluster.json"),
            "{\n"
            "  \"local_node_id\": \"\",\n"
            "  \"nodes\": null,\n"
            "  \"tokens\": [\n"
            "    {\n"
            "      \"token\": \"" + tok->Token + "\",\n"
            "      \"created_at\": \"2026-03-01T10:00:00.5Z\",\n"
            "      \"expires_at\": \"2026-03-02T10:00:00.5Z\",\n"
            "      \"issued_by\": \"admin\",\n"
            "      \"note\": \"rack 2\"\n"
            "    }\n"
            "  ]\n"
            "}");

  // Two tokens never share their text.
  auto second = store.IssueJoinToken("admin", "", at(kT0));
  ASSERT_TRUE(second);
  EXPECT_NE(second->Token, tok->Token);
  EXPECT_EQ(platform::json::Encode(*second).find("note"), std::string::npos);
}

TEST(ClusterStore, ExistingFolderKeepsItsMode) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  Store store(dir.Path());
  ASSERT_TRUE(store.IssueJoinToken("system", "", at(kT0)));
  EXPECT_EQ(modeOf(dir.Path()), 0755u);
}

TEST(ClusterStore, TokenExpiryBoundary) {
  TempDir dir;
  Store store(dir.Path());
  auto a = store.IssueJoinToken("system", "", at(kT0));
  auto b = store.IssueJoinToken("system", "", at(kT0));
  ASSERT_TRUE(a && b);

  // Exactly at its expiry the token is still good.
  auto used = store.ConsumeJoinToken(a->Token, at(kT0.Add(24h)));
  ASSERT_TRUE(used) << used.error().Text();
  EXPECT_EQ(used->Token, a->Token);

  // One nanosecond later it is expired, and the file is left alone.
  const std::string before = testing::ReadFile(store.Path());
  auto late = store.ConsumeJoinToken(b->Token, at(kT0.Add(24h + 1ns)));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kJoinTokenExpired));
  EXPECT_EQ(late.error().Text(), "join token expired");
  EXPECT_EQ(testing::ReadFile(store.Path()), before);
}

TEST(ClusterStore, TokenIsGoodForOneUse) {
  TempDir dir;
  Store store(dir.Path());
  auto tok = store.IssueJoinToken("system", "", at(kT0));
  ASSERT_TRUE(tok);
  ASSERT_TRUE(store.ConsumeJoinToken(tok->Token, at(kT0.Add(1h))));

  auto again = store.ConsumeJoinToken(tok->Token, at(kT0.Add(1h)));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kInvalidJoinToken));
  EXPECT_EQ(again.error().Text(), "invalid join token");

  // The list emptied by removal is [] in the file, not null.
  auto st = store.Load();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Tokens.has_value());
  EXPECT_TRUE(st->Tokens->empty());
  EXPECT_NE(testing::ReadFile(store.Path()).find("\"tokens\": []"), std::string::npos);

  // Unknown text on a fresh store: nothing is written.
  TempDir fresh;
  Store empty(fresh / "sub");
  auto none = empty.ConsumeJoinToken("nope");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kInvalidJoinToken));
  EXPECT_FALSE(std::filesystem::exists(fresh / "sub"));
}

TEST(ClusterStore, ExpiredTokensArePrunedByIssueAndUse) {
  TempDir dir;
  Store store(dir.Path());
  auto old1 = store.IssueJoinToken("system", "old1", at(kT0));
  auto old2 = store.IssueJoinToken("system", "old2", at(kT0.Add(1h)));
  auto keep = store.IssueJoinToken("system", "keep", at(kT0.Add(10h)));
  ASSERT_TRUE(old1 && old2 && keep);

  // Past old1's expiry: a new issue drops it.
  auto fresh = store.IssueJoinToken("system", "fresh", at(kT0.Add(24h + 1ns)));
  ASSERT_TRUE(fresh);
  auto st = store.Load();
  ASSERT_TRUE(st && st->Tokens);
  std::vector<std::string> notes;
  for (const auto& t : *st->Tokens) notes.push_back(t.Note);
  EXPECT_EQ(notes, (std::vector<std::string>{"old2", "keep", "fresh"}));

  // Past old2's expiry: using another token drops it too, order kept.
  ASSERT_TRUE(store.ConsumeJoinToken(fresh->Token, at(kT0.Add(26h))));
  st = store.Load();
  ASSERT_TRUE(st && st->Tokens);
  ASSERT_EQ(st->Tokens->size(), 1u);
  EXPECT_EQ((*st->Tokens)[0].Note, "keep");
}

TEST(ClusterStore, RegisterReplacesByIDAndKeepsListSorted) {
  TempDir dir;
  Store store(dir.Path());
  for (const char* id : {"n-b", "n-\xc3\xa9", "n-B", "n-a"}) {
    auto st = store.RegisterNode(at(kT0), node(id));
    ASSERT_TRUE(st) << st.error().Text();
  }

  Node again = node("n-b", "https://other.example.com");
  again.AgentURL = "https://other.example.com:8443";
  auto st = store.RegisterNode(at(kT0.Add(1h)), again);
  ASSERT_TRUE(st) << st.error().Text();
  // Byte order: upper case before lower case, UTF-8 after ASCII.
  EXPECT_EQ(idsOf(*st), (std::vector<std::string>{"n-B", "n-a", "n-b", "n-\xc3\xa9"}));
  const Node& b = (*st->Nodes)[2];
  EXPECT_EQ(b.APIURL, "https://other.example.com");
  EXPECT_EQ(b.AgentURL, "https://other.example.com:8443");
  // No join time sent: the second registration gets a new one.
  EXPECT_EQ(b.JoinedAt, kT0.Add(1h));
  EXPECT_EQ(b.LastSeen, kT0.Add(1h));
  EXPECT_FALSE(b.Heartbeat.has_value());

  // What was returned is what a new read sees.
  auto loaded = store.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(platform::json::Encode(*loaded), platform::json::Encode(*st));
}

TEST(ClusterStore, RegisterKeepsSentJoinTimeAndHeartbeat) {
  TempDir dir;
  Store store(dir.Path());
  Node n = node("n-1");
  n.JoinedAt = Time::Unix(1700000000);
  n.LastSeen = Time::Unix(1700000001);
  n.Heartbeat = Time::Unix(1700000002);
  auto st = store.RegisterNode(at(kT0), n);
  ASSERT_TRUE(st);
  const Node& got = (*st->Nodes)[0];
  EXPECT_EQ(got.JoinedAt, Time::Unix(1700000000));
  EXPECT_EQ(got.LastSeen, kT0);  // always the registry's clock
  EXPECT_EQ(got.Heartbeat, Time::Unix(1700000002));
}

TEST(ClusterStore, RegisterRefusesNodeWithoutIDOrURL) {
  TempDir dir;
  Store store(dir / "d");
  for (const auto& n : {node(""), node("n-1", "")}) {
    auto st = store.RegisterNode({}, n);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kNodeRequired));
    EXPECT_EQ(st.error().Text(), "node id and api_url are required");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "d"));
}

TEST(ClusterStore, Heartbeat) {
  TempDir dir;
  Store store(dir.Path());
  auto unknown = store.Heartbeat("n-1", at(kT0));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kUnknownNodeID));
  EXPECT_EQ(unknown.error().Text(), "unknown node id");

  ASSERT_TRUE(store.RegisterNode(at(kT0), node("n-1")));
  ASSERT_TRUE(store.RegisterNode(at(kT0), node("n-2")));
  const std::string before = testing::ReadFile(store.Path());
  EXPECT_FALSE(store.Heartbeat("n-", at(kT0.Add(1h)))) << "ids match exactly";
  EXPECT_EQ(testing::ReadFile(store.Path()), before);

  ASSERT_TRUE(store.Heartbeat("n-2", at(kT0.Add(2h))));
  auto st = store.Load();
  ASSERT_TRUE(st);
  const Node& n2 = (*st->Nodes)[1];
  EXPECT_EQ(n2.LastSeen, kT0.Add(2h));
  EXPECT_EQ(n2.Heartbeat, kT0.Add(2h));
  EXPECT_EQ(n2.JoinedAt, kT0);
  EXPECT_FALSE((*st->Nodes)[0].Heartbeat.has_value());
  EXPECT_NE(testing::ReadFile(store.Path()).find("\"heartbeat\": \"2026-03-01T12:00:00.5Z\""),
            std::string::npos);
}

TEST(ClusterStore, JoinRecordReadsAsEmptyStateAndIsReplaced) {
  TempDir dir;
  Store store(dir.Path());
  testing::WriteFile(store.Path(),
                     "{\n"
                     "  \"node_id\": \"n-0123456789abcdef\",\n"
                     "  \"joined_to\": \"https://peer.example.com\",\n"
                     "  \"received\": {\n"
                     "    \"nodes\": [\n"
                     "      {\n"
                     "        \"id\": \"n-0123456789abcdef\",\n"
                     "        \"fqdn\": \"new.example.com\",\n"
                     "        \"api_url\": \"https://new.example.com\",\n"
                     "        \"role\": \"replica\",\n"
                     "        \"joined_at\": \"2026-03-01T10:00:00Z\",\n"
                     "        \"last_seen\": \"2026-03-01T10:00:00Z\"\n"
                     "      }\n"
                     "    ]\n"
                     "  },\n"
                     "  \"joined_at\": \"2026-03-01T10:00:01.25Z\"\n"
                     "}");
  auto st = store.Load();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(st->Nodes.has_value());
  EXPECT_FALSE(st->Tokens.has_value());
  EXPECT_EQ(st->LocalNodeID, "");

  auto tok = store.IssueJoinToken("system", "", at(kT0));
  ASSERT_TRUE(tok);
  const std::string file = testing::ReadFile(store.Path());
  EXPECT_EQ(file.find("joined_to"), std::string::npos) << file;
  EXPECT_TRUE(file.starts_with("{\n  \"local_node_id\": \"\",\n  \"nodes\": null,\n  \"tokens\": [\n"))
      << file;
}

TEST(ClusterStore, UnknownKeysIgnoredAndKnownOnesWrittenBack) {
  TempDir dir;
  Store store(dir.Path());
  testing::WriteFile(store.Path(),
                     R"({"local_node_id":"n-self","cluster_key":"k1","extra":{"a":[1,2]},)"
                     R"("nodes":[{"id":"n-1","api_url":"http://a","role":"primary","future":true,)"
                     R"("joined_at":"2026-01-01T00:00:00Z","last_seen":"2026-01-01T00:00:00Z"}],"tokens":null})");
  ASSERT_TRUE(store.RegisterNode(at(kT0), node("n-0")));
  EXPECT_EQ(testing::ReadFile(store.Path()),
            "{\n"
            "  \"local_node_id\": \"n-self\",\n"
            "  \"cluster_key\": \"k1\",\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"id\": \"n-0\",\n"
            "      \"fqdn\": \"peer.example.com\",\n"
            "      \"api_url\": \"https://peer.example.com\",\n"
            "      \"role\": \"replica\",\n"
            "      \"joined_at\": \"2026-03-01T10:00:00.5Z\",\n"
            "      \"last_seen\": \"2026-03-01T10:00:00.5Z\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"n-1\",\n"
            "      \"fqdn\": \"\",\n"
            "      \"api_url\": \"http://a\",\n"
            "      \"role\": \"primary\",\n"
            "      \"joined_at\": \"2026-01-01T00:00:00Z\",\n"
            "      \"last_seen\": \"2026-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"tokens\": null\n"
            "}");
}

TEST(ClusterStore, ReadErrors) {
  TempDir dir;
  Store store(dir.Path());
  testing::WriteFile(store.Path(), "{\"nodes\": [");
  auto bad = store.Load();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse cluster state: ")) << bad.error().Text();
  // Every operation reports it and leaves the file alone.
  EXPECT_FALSE(store.IssueJoinToken("system", ""));
  EXPECT_FALSE(store.ConsumeJoinToken("x"));
  EXPECT_FALSE(store.RegisterNode({}, node("n-1")));
  EXPECT_EQ(testing::ReadFile(store.Path()), "{\"nodes\": [");

  // A wrong type is a decoding error too.
  testing::WriteFile(store.Path(), R"({"nodes":{}})");
  auto wrong = store.Load();
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with("parse cluster state: json: cannot unmarshal"))
      << wrong.error().Text();

  // Not readable as a file: the read error as it is.
  TempDir other;
  std::filesystem::create_directory(other / "cluster.json");
  Store dirStore(other.Path());
  auto unreadable = dirStore.Load();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text().find("parse cluster state"), std::string::npos);
  EXPECT_NE(unreadable.error().Text().find(other / "cluster.json"), std::string::npos)
      << unreadable.error().Text();
}

TEST(ClusterStore, FailedWriteKeepsPreviousFile) {
  TempDir dir;
  Store store(dir.Path());
  auto tok = store.IssueJoinToken("system", "", at(kT0));
  ASSERT_TRUE(tok);
  const std::string before = testing::ReadFile(store.Path());
  // The temporary file cannot be created where a folder of that name sits.
  std::filesystem::create_directory(dir / "cluster.json.tmp");
  auto failed = store.RegisterNode(at(kT0), node("n-1"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("cluster.json.tmp"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(testing::ReadFile(store.Path()), before);
  // The token spent in memory was not spent on disk either.
  std::filesystem::remove(dir / "cluster.json.tmp");
  EXPECT_TRUE(store.ConsumeJoinToken(tok->Token, at(kT0)));
}

TEST(ClusterStore, ConcurrentOperationsLoseNothing) {
  TempDir dir;
  Store store(dir.Path());
  constexpr int kThreads = 8, kEach = 8;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> issued(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto tok = store.IssueJoinToken("t" + std::to_string(t), "");
        ASSERT_TRUE(tok) << tok.error().Text();
        issued[t].push_back(tok->Token);
        auto st = store.RegisterNode({}, node("n-" + std::to_string(t) + "-" + std::to_string(i)));
        ASSERT_TRUE(st) << st.error().Text();
      }
    });
  }
  for (auto& th : threads) th.join();

  auto st = store.Load();
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(st->Tokens && st->Nodes);
  EXPECT_EQ(st->Tokens->size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(st->Nodes->size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> inFile;
  for (const auto& t : *st->Tokens) inFile.insert(t.Token);
  for (const auto& list : issued) {
    for (const auto& tok : list) EXPECT_TRUE(inFile.contains(tok)) << tok;
  }
  EXPECT_TRUE(std::is_sorted(st->Nodes->begin(), st->Nodes->end(),
                             [](const Node& a, const Node& b) { return a.ID < b.ID; }));

  // Concurrent use of the same token: exactly one wins.
  const std::string contested = issued[0][0];
  std::atomic<int> wins{0};
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (store.ConsumeJoinToken(contested)) ++wins;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace orvane::cluster
