// The /api/v1/cluster routes of ClusterHandler over a temporary registry and
// certificate authority, served by the real engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/handlers/cluster.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/cluster/cluster.hpp"
#include "internal/services/cluster/slots.hpp"
#include "internal/services/clustertls/clustertls.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;

// Replication slots and published primary of a pretend database.
struct FakeReplication final : cluster::Replication {
  std::string Published;
  // When set, DropSlot fails with kDatabaseIsReplica before looking at any slot.
  bool InRecovery = false;
  std::map<std::string, bool> Slots;  // name → a server streams through it

  Result<std::string> PrimaryURL(const Context&) override { return Published; }
  // Returns false for an unknown slot, meaning there was nothing to drop. It fails with
  // kSlotActive while a server streams through the slot, and erases the slot and returns true
  // otherwise.
  Result<bool> DropSlot(const Context&, std::string_view slot) override {
    if (InRecovery) return Fail(Error(cluster::kDatabaseIsReplica));
    auto it = Slots.find(std::string(slot));
    if (it == Slots.end()) return false;
    if (it->second) return Fail(Error(cluster::kSlotActive, "replication slot " + it->first + " is in use"));
    Slots.erase(it);
    return true;
  }
};

// Members are initialised in declaration order. dir must come first because store and ca build
// their paths from it, and handler must come last because it takes store, ca and repl.
struct ClusterEnv {
  testing::TempDir dir;
  std::shared_ptr<cluster::Store> store = std::make_shared<cluster::Store>(dir / "var/lib/orvane");
  clustertls::Store ca{dir / "etc/orvane/secret"};
  std::shared_ptr<FakeReplication> repl = std::make_shared<FakeReplication>();
  http::Engine engine;
  ClusterHandler handler{store, ca, repl};

  // The routes are mounted under the "/api/v1" sub-router, so every target below carries that
  // prefix.
  ClusterEnv() {
    auto api = engine.Sub("/api/v1");
    handler.Register(api);
  }

  // Serves the request in-process through the engine; the body defaults to empty.
  http::Response serve(std::string method, std::string target, std::string body = "") {
    http::Request req(std::move(method), std::move(target));
    req.SetBody(std::move(body));
    return engine.Serve(req);
  }

  // Issues a token with an empty body. On a bad answer it records a failure and returns "", so the
  // caller's own checks then fail on that token.
  std::string issueToken() {
    auto res = serve("POST", "/api/v1/cluster/join-token");
    EXPECT_EQ(res.Status, 200) << res.Body;
    auto v = json::Parse(res.Body);
    if (!v || !v->Find("token")) {
      ADD_FAILURE() << res.Body;
      return "";
    }
    return v->Find("token")->AsString();
  }

  // The ASSERT only returns from this helper, not from the calling test.
  void initCA(std::string_view org = "Acme Mail") { ASSERT_TRUE(ca.InitCA(org)); }
};

// Built with the same JSON encoder the handler uses, so escaping in expected bodies matches.
std::string errorBody(std::string_view text) { return json::Object{{"error", text}}.Encode(); }

// Built by plain concatenation, so the arguments must contain no quotes or backslashes. The zero
// times stand for times the joining node left unset.
std::string registerBody(std::string_view token, std::string_view id, std::string_view apiURL = "https://n.example.com") {
  return R"({"token":")" + std::string(token) + R"(","node":{"id":")" + std::string(id) +
         R"(","fqdn":"n.example.com","api_url":")" + std::string(apiURL) +
         R"(","role":"replica","joined_at":"0001-01-01T00:00:00Z","last_seen":"0001-01-01T00:00:00Z"}})";
}

// Makes a fresh key and CSR for host, with host and "localhost" as names. On failure it records
// the failure and returns "".
std::string csr(std::string_view host = "new.example.com") {
  auto kc = clustertls::NewPeerKeyAndCSR(host, {std::string(host), "localhost"});
  EXPECT_TRUE(kc) << (kc ? "" : kc.error().Text());
  return kc ? kc->CSRPEM : "";
}

std::string certBody(std::string_view token, std::string_view csrPEM) {
  return json::Object{{"csr", csrPEM}, {"token", token}}.Encode();
}

// An empty registry encodes its node list as null, not as an empty array.
TEST(ClusterHandlerNodes, FreshRegistryAnswersNull) {
  ClusterEnv env;
  auto res = env.serve("GET", "/api/v1/cluster/nodes");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"nodes":null})");
}

// The registry file exists but holds invalid JSON, so every route that loads it fails.
TEST(ClusterHandlerNodes, UnreadableRegistryIs500) {
  ClusterEnv env;
  std::filesystem::create_directories(env.dir / "var/lib/orvane");
  testing::WriteFile(env.store->Path(), "not json");
  auto res = env.serve("GET", "/api/v1/cluster/nodes");
  EXPECT_EQ(res.Status, 500);
  EXPECT_TRUE(res.Body.starts_with(R"({"error":"parse cluster state: )")) << res.Body;
  res = env.serve("POST", "/api/v1/cluster/join-token");
  EXPECT_EQ(res.Status, 500);
  // The token routes report it as a token error.
  res = env.serve("POST", "/api/v1/cluster/register", registerBody("t", "n-1"));
  EXPECT_EQ(res.Status, 401);
  EXPECT_TRUE(res.Body.starts_with(R"({"error":"parse cluster state: )")) << res.Body;
}

// Bodies that cannot be decoded, or that have wrong types, fall back to issuer "system" and no
// note. An empty issuer also becomes "system", and the note is trimmed of surrounding white space.
TEST(ClusterHandlerJoinToken, Bodies) {
  struct Case {
    std::string name, body, issuedBy, note;
  };
  const Case cases[] = {
      {"no body", "", "system", ""},
      {"not JSON", "{oops", "system", ""},
      {"wrong type", R"({"issued_by": 5, "note": "x"})", "system", ""},
      {"empty issuer", R"({"issued_by": "", "note": "  rack 2 \t"})", "system", "rack 2"},
      {"both", R"({"issued_by": "ops <ann>", "note": "n", "other": 1})", "ops <ann>", "n"},
  };
  // Each case gets its own environment, so no token or registry carries over.
  for (const auto& c : cases) {
    ClusterEnv env;
    auto res = env.serve("POST", "/api/v1/cluster/join-token", c.body);
    ASSERT_EQ(res.Status, 200) << c.name << ": " << res.Body;
    auto v = json::Parse(res.Body);
    ASSERT_TRUE(v) << res.Body;
    // The token record itself, keys in record order.
    std::vector<std::string> keys;
    for (const auto& m : v->Members()) keys.push_back(m.Key);
    std::vector<std::string> want = {"token", "created_at", "expires_at", "issued_by"};
    // The note key is expected only when the note is not empty.
    if (!c.note.empty()) want.push_back("note");
    EXPECT_EQ(keys, want) << c.name;
    EXPECT_EQ(v->Find("token")->AsString().size(), 43u) << c.name;
    EXPECT_EQ(v->Find("issued_by")->AsString(), c.issuedBy) << c.name;
    if (!c.note.empty()) {
      EXPECT_EQ(v->Find("note")->AsString(), c.note) << c.name;
    }
    auto created = platform::ParseRFC3339(v->Find("created_at")->AsString());
    auto expires = platform::ParseRFC3339(v->Find("expires_at")->AsString());
    ASSERT_TRUE(created && expires) << res.Body;
    // A token expires exactly 24 hours after it is created.
    EXPECT_EQ(*expires - *created, std::chrono::nanoseconds(24h)) << c.name;
    EXPECT_TRUE(v->Find("created_at")->AsString().ends_with("Z"));
    // The API's escaping applies to the stored free text as well.
    if (c.issuedBy.find('<') != std::string::npos) {
      EXPECT_NE(res.Body.find("\\u003cann\\u003e"), std::string::npos) << res.Body;
    }
  }
}

// One environment serves all cases, since none of them should touch the registry.
TEST(ClusterHandlerRegister, DecodeAndTokenErrors) {
  ClusterEnv env;
  const std::string tokenRule =
      "Key: 'registerRequest.Token' Error:Field validation for 'Token' failed on the 'required' tag";
  struct Case {
    std::string name, body;
    int status;
    std::string wantBody;  // empty: only the status is checked
  };
  // Decoding failures only need a JSON error body. Missing or empty tokens fail the 'required'
  // rule with 400, and a well-formed but unknown token gets 401.
  const Case cases[] = {
      {"no body", "", 400, ""},
      {"not an object", "[]", 400, ""},
      {"node of the wrong type", R"({"token":"x","node":"n-1"})", 400, ""},
      {"no token", R"({"node":{"id":"n-1","api_url":"http://a"}})", 400, errorBody(tokenRule)},
      {"empty token", R"({"token":"","node":{"id":"n-1","api_url":"http://a"}})", 400, errorBody(tokenRule)},
      {"unknown token", registerBody("nope", "n-1"), 401, errorBody("invalid join token")},
  };
  for (const auto& c : cases) {
    auto res = env.serve("POST", "/api/v1/cluster/register", c.body);
    EXPECT_EQ(res.Status, c.status) << c.name << ": " << res.Body;
    if (!c.wantBody.empty()) {
      EXPECT_EQ(res.Body, c.wantBody) << c.name;
    } else {
      EXPECT_TRUE(res.Body.starts_with(R"({"error":")")) << c.name << ": " << res.Body;
    }
  }
  // None of the failing requests created the registry file.
  EXPECT_FALSE(std::filesystem::exists(env.store->Path()));
}

// Each registration spends its own token. The third one reuses id n-b and replaces that entry
// instead of adding a third.
TEST(ClusterHandlerRegister, RegistersReplacesAndSorts) {
  ClusterEnv env;
  auto res = env.serve("POST", "/api/v1/cluster/register", registerBody(env.issueToken(), "n-b"));
  ASSERT_EQ(res.Status, 200) << res.Body;
  res = env.serve("POST", "/api/v1/cluster/register", registerBody(env.issueToken(), "n-a"));
  ASSERT_EQ(res.Status, 200) << res.Body;
  res = env.serve("POST", "/api/v1/cluster/register",
                  registerBody(env.issueToken(), "n-b", "https://moved.example.com"));
  ASSERT_EQ(res.Status, 200) << res.Body;

  auto v = json::Parse(res.Body);
  ASSERT_TRUE(v);
  // The register answer holds only the "nodes" list.
  ASSERT_EQ(v->Members().size(), 1u);
  const auto& nodes = v->Find("nodes")->Items();
  ASSERT_EQ(nodes.size(), 2u);
  // Nodes are listed sorted by id, so n-a comes first although it registered second.
  EXPECT_EQ(nodes[0].Find("id")->AsString(), "n-a");
  EXPECT_EQ(nodes[1].Find("id")->AsString(), "n-b");
  EXPECT_EQ(nodes[1].Find("api_url")->AsString(), "https://moved.example.com");
  // The registry filled the times the joining node left at zero.
  EXPECT_NE(nodes[1].Find("joined_at")->AsString(), "0001-01-01T00:00:00Z");
  // Unset optional fields are left out rather than encoded as null or empty.
  EXPECT_EQ(nodes[1].Find("agent_url"), nullptr);
  EXPECT_EQ(nodes[1].Find("heartbeat"), nullptr);

  // The list route agrees.
  EXPECT_EQ(env.serve("GET", "/api/v1/cluster/nodes").Body, res.Body);
}

// A token sent with no node is still consumed. The retry with a valid node then gets 401, and the
// registry stays empty.
TEST(ClusterHandlerRegister, UnusableNodeSpendsToken) {
  ClusterEnv env;
  const std::string tok = env.issueToken();
  auto res = env.serve("POST", "/api/v1/cluster/register", R"({"token":")" + tok + R"("})");
  EXPECT_EQ(res.Status, 400);
  EXPECT_EQ(res.Body, errorBody("node id and api_url are required"));
  res = env.serve("POST", "/api/v1/cluster/register", registerBody(tok, "n-1"));
  EXPECT_EQ(res.Status, 401);
  EXPECT_EQ(res.Body, errorBody("invalid join token"));
  EXPECT_EQ(env.serve("GET", "/api/v1/cluster/nodes").Body, R"({"nodes":null})");
}

// Without a CA the request fails with 503, yet the token is spent all the same.
TEST(ClusterHandlerIssueCert, WithoutCASpendsTokenAnd503) {
  ClusterEnv env;
  const std::string tok = env.issueToken();
  auto res = env.serve("POST", "/api/v1/cluster/issue-cert", certBody(tok, csr()));
  EXPECT_EQ(res.Status, 503);
  EXPECT_EQ(res.Body,
            R"({"error":"cluster CA not initialised — run `orvane-ctl cluster-init`"})");
  // Spent: neither route takes it again.
  res = env.serve("POST", "/api/v1/cluster/register", registerBody(tok, "n-1"));
  EXPECT_EQ(res.Status, 401);
  EXPECT_EQ(res.Body, errorBody("invalid join token"));
}

// Both routes draw on one pool of tokens, and each token serves exactly one request on either
// route.
TEST(ClusterHandlerIssueCert, SignsOnceAndTokensAreSharedWithRegister) {
  ClusterEnv env;
  env.initCA();

  // A token used for register is refused by issue-cert ...
  const std::string regTok = env.issueToken();
  ASSERT_EQ(env.serve("POST", "/api/v1/cluster/register", registerBody(regTok, "n-1")).Status, 200);
  auto res = env.serve("POST", "/api/v1/cluster/issue-cert", certBody(regTok, csr()));
  EXPECT_EQ(res.Status, 401);
  EXPECT_EQ(res.Body, errorBody("invalid join token"));

  // ... and the reverse.
  const std::string certTok = env.issueToken();
  res = env.serve("POST", "/api/v1/cluster/issue-cert", certBody(certTok, csr()));
  ASSERT_EQ(res.Status, 200) << res.Body;
  auto v = json::Parse(res.Body);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Members().size(), 1u);
  const std::string pem = v->Find("cert_pem")->AsString();
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << pem;
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n")) << pem;
  res = env.serve("POST", "/api/v1/cluster/register", registerBody(certTok, "n-2"));
  EXPECT_EQ(res.Status, 401);
}

// Missing fields are reported together, Token before CSR, joined by a newline. A token of "x"
// passes the rule but is then refused with 401.
TEST(ClusterHandlerIssueCert, BodyAndSigningErrors) {
  ClusterEnv env;
  env.initCA();
  auto rule = [](std::string_view field) {
    return fmt::format("Key: 'issueCertRequest.{0}' Error:Field validation for '{0}' failed on the 'required' tag",
                       field);
  };
  auto res = env.serve("POST", "/api/v1/cluster/issue-cert", "{}");
  EXPECT_EQ(res.Status, 400);
  EXPECT_EQ(res.Body, errorBody(rule("Token") + "\n" + rule("CSR")));
  res = env.serve("POST", "/api/v1/cluster/issue-cert", R"({"token":"x"})");
  EXPECT_EQ(res.Body, errorBody(rule("CSR")));
  res = env.serve("POST", "/api/v1/cluster/issue-cert", R"({"token":"x","csr":"y"})");
  EXPECT_EQ(res.Status, 401);
  EXPECT_EQ(res.Body, errorBody("invalid join token"));

  // A request that is no CSR: 400 with the signer's text, token spent.
  const std::string tok = env.issueToken();
  res = env.serve("POST", "/api/v1/cluster/issue-cert",
                  certBody(tok, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(res.Status, 400);
  EXPECT_EQ(res.Body, errorBody("invalid CSR PEM"));
  // The same token is refused now because the failed signing already spent it.
  res = env.serve("POST", "/api/v1/cluster/issue-cert", certBody(tok, csr()));
  EXPECT_EQ(res.Status, 401);
}

// Heartbeat answers 400 without an id and 404 for an id not in the registry. For a registered node
// it stores a heartbeat equal to the node's LastSeen.
TEST(ClusterHandlerHeartbeat, Answers) {
  ClusterEnv env;
  auto res = env.serve("POST", "/api/v1/cluster/heartbeat", "{}");
  EXPECT_EQ(res.Status, 400);
  EXPECT_EQ(res.Body,
            errorBody("Key: 'heartbeatRequest.ID' Error:Field validation for 'ID' failed on the 'required' tag"));
  res = env.serve("POST", "/api/v1/cluster/heartbeat", R"({"id":"n-1"})");
  EXPECT_EQ(res.Status, 404);
  EXPECT_EQ(res.Body, errorBody("unknown node id"));

  ASSERT_EQ(env.serve("POST", "/api/v1/cluster/register", registerBody(env.issueToken(), "n-1")).Status, 200);
  res = env.serve("POST", "/api/v1/cluster/heartbeat", R"({"id":"n-1"})");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"status":"ok"})");
  auto st = env.store->Load();
  ASSERT_TRUE(st && st->Nodes);
  ASSERT_TRUE((*st->Nodes)[0].Heartbeat.has_value());
  EXPECT_EQ(*(*st->Nodes)[0].Heartbeat, (*st->Nodes)[0].LastSeen);
}

TEST(ClusterHandlerCA, MissingAndPresent) {
  ClusterEnv env;
  auto res = env.serve("GET", "/api/v1/cluster/ca");
  EXPECT_EQ(res.Status, 404);
  EXPECT_EQ(res.Body, R"({"error":"ca_not_found"})");

  // Only the certificate: LoadCA needs the key too.
  env.initCA("Acme & Co");
  // The key is saved, removed and then written back, so the same CA can be served afterwards.
  const std::string key = testing::ReadFile(env.ca.Path(clustertls::kCAKeyFile));
  std::filesystem::remove(env.ca.Path(clustertls::kCAKeyFile));
  EXPECT_EQ(env.serve("GET", "/api/v1/cluster/ca").Status, 404);
  testing::WriteFile(env.ca.Path(clustertls::kCAKeyFile), key);

  res = env.serve("GET", "/api/v1/cluster/ca");
  ASSERT_EQ(res.Status, 200) << res.Body;
  auto v = json::Parse(res.Body);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& m : v->Members()) keys.push_back(m.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"not_after", "not_before", "organisation"}));
  EXPECT_NE(res.Body.find(R"("organisation":["Acme \u0026 Co"])"), std::string::npos) << res.Body;
  auto notBefore = platform::ParseRFC3339(v->Find("not_before")->AsString());
  auto notAfter = platform::ParseRFC3339(v->Find("not_after")->AsString());
  ASSERT_TRUE(notBefore && notAfter) << res.Body;
  // The CA is valid for 3650 days of 24 hours.
  EXPECT_EQ(*notAfter - *notBefore, std::chrono::nanoseconds(std::chrono::hours(24 * 3650)));
}

// Each case starts from three registered nodes and a single idle slot for n-a. Every refusal must
// leave both the node list and the slots as they were.
TEST(ClusterHandlerRemoveNode, RefusalsChangeNothingAndRemovalDropsTheSlot) {
  struct Case {
    std::string name, id;
    std::function<void(FakeReplication&, cluster::State&)> arrange;
    int status;
    std::string body;
    std::vector<std::string> nodesAfter;
    std::vector<std::string> slotsAfter;
  };
  const std::vector<std::string> all = {"n-a", "n-b", "n-c"};
  const Case cases[] = {
      {"unknown id", "n-x", nullptr, 404, errorBody("unknown node id"), all, {"orvane_n_a"}},
      {"the published primary", "n-b",
       [](FakeReplication& r, cluster::State&) { r.Published = "https://b.example.com"; }, 409,
       errorBody("the primary's own entry cannot be removed"), all, {"orvane_n_a"}},
      {"the registry's own node", "n-c", [](FakeReplication&, cluster::State& st) { st.LocalNodeID = "n-c"; }, 409,
       errorBody("the primary's own entry cannot be removed"), all, {"orvane_n_a"}},
      {"slot still streaming", "n-a", [](FakeReplication& r, cluster::State&) { r.Slots["orvane_n_a"] = true; }, 409,
       errorBody("replication slot orvane_n_a is in use"), all, {"orvane_n_a"}},
      {"database is a replica", "n-a", [](FakeReplication& r, cluster::State&) { r.InRecovery = true; }, 409,
       errorBody("this node's database is a replica: remove nodes on the primary"), all, {"orvane_n_a"}},
      {"with its slot", "n-a", [](FakeReplication& r, cluster::State&) { r.Published = "https://b.example.com"; },
       200, "", {"n-b", "n-c"}, {}},
      {"without a slot", "n-c", nullptr, 200, "", {"n-a", "n-b"}, {"orvane_n_a"}},
  };
  for (const auto& c : cases) {
    ClusterEnv env;
    for (const auto& id : all) {
      cluster::Node n{.ID = id, .FQDN = id + ".example.com", .APIURL = "https://" + id.substr(2) + ".example.com/"};
      ASSERT_TRUE(env.store->RegisterNode({}, n));
    }
    // Only n-a has a slot, so removing n-c reports slot_dropped false.
    env.repl->Slots = {{"orvane_n_a", false}};
    auto st = env.store->Load();
    ASSERT_TRUE(st);
    // arrange edits the fake and a loaded copy of the state, and the next line writes that copy
    // back so the handler sees changes such as LocalNodeID.
    if (c.arrange) c.arrange(*env.repl, *st);
    testing::WriteFile(env.store->Path(), cluster::encodeState(*st));

    auto res = env.serve("DELETE", "/api/v1/cluster/nodes/" + c.id);
    EXPECT_EQ(res.Status, c.status) << c.name << ": " << res.Body;
    if (c.status == 200) {
      auto v = json::Parse(res.Body);
      ASSERT_TRUE(v) << res.Body;
      // The reported slot name comes from SlotName, e.g. "n-a" gives "orvane_n_a", whether or not
      // a slot was dropped.
      EXPECT_EQ(v->Find("slot")->AsString(), cluster::SlotName(c.id)) << c.name;
      EXPECT_EQ(v->Find("slot_dropped")->AsBool(), c.name == "with its slot") << c.name;
    } else {
      EXPECT_EQ(res.Body, c.body) << c.name;
    }
    std::vector<std::string> ids, slots;
    // value_or covers a registry whose node list is null.
    for (const auto& n : env.store->Load()->Nodes.value_or(std::vector<cluster::Node>{})) ids.push_back(n.ID);
    // std::map yields slot names in sorted order.
    for (const auto& [name, active] : env.repl->Slots) slots.push_back(name);
    EXPECT_EQ(ids, c.nodesAfter) << c.name;
    EXPECT_EQ(slots, c.slotsAfter) << c.name;
  }
}

// Removing the last node leaves an empty array in both the answer and the file, not null. Without
// a replication backend the DELETE route answers 503.
TEST(ClusterHandlerRemoveNode, LastNodeLeavesAnEmptyListAndNoDatabaseIs503) {
  ClusterEnv env;
  ASSERT_TRUE(env.store->RegisterNode({}, cluster::Node{.ID = "n-1", .APIURL = "https://one.example.com"}));
  auto res = env.serve("DELETE", "/api/v1/cluster/nodes/n-1");
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(res.Body, R"({"nodes":[],"slot":"orvane_n_1","slot_dropped":false})");
  EXPECT_NE(testing::ReadFile(env.store->Path()).find(R"("nodes": [])"), std::string::npos);

  testing::TempDir dir;
  http::Engine engine;
  // No replication backend is passed to this handler.
  ClusterHandler noDatabase{std::make_shared<cluster::Store>(dir.Path()), clustertls::Store{dir / "secret"}};
  auto api = engine.Sub("/api/v1");
  noDatabase.Register(api);
  http::Request req("DELETE", "/api/v1/cluster/nodes/n-1");
  res = engine.Serve(req);
  EXPECT_EQ(res.Status, 503);
  EXPECT_TRUE(res.Body.starts_with(R"({"error":"database_unavailable",)")) << res.Body;
}

}  // namespace
}  // namespace orvane::handlers
