// The decisions of the write-forwarding gate and its two refusal forms,
// with a scripted resolver and no network.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/proxy/proxy.hpp"

namespace orvane::proxy {
namespace {

using platform::http::Engine;
using platform::http::Request;
using platform::http::Response;

constexpr const char* kBlockedHintJSON =
    "Promote a peer to PG primary (UI \u2192 Cluster \u2192 Promote, or orvane-ctl promote).";

// Returns answers set by the test, counts calls to each step, and keeps the last context it
// received.
class ScriptedResolver : public PrimaryResolver {
 public:
  // The defaults mean not a replica, so an unconfigured resolver lets every write run locally.
  Result<bool> replica = false;
  Result<std::string> url = std::string();
  int replicaCalls = 0, urlCalls = 0;
  // Kept by value so the context can still be inspected after the gate has finished with it.
  std::optional<Context> seen;  // the context of the last call

  Result<bool> IsReplica(const Context& ctx) override {
    ++replicaCalls;
    seen = ctx;
    return replica;
  }
  Result<std::string> PrimaryURL(const Context& ctx) override {
    ++urlCalls;
    seen = ctx;
    return url;
  }
};

// An engine with the gate and a local handler on every write route that
// records that it ran and whether its context carried a deadline.
struct Gated {
  explicit Gated(std::shared_ptr<PrimaryResolver> r, Config cfg = DefaultConfig()) {
    engine.Use(WriteMethods(std::move(cfg), std::move(r)));
    // The lower-case post route lets a test show that 'post' reaches a local handler without the
    // gate asking the resolver.
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "post"}) {
      engine.Handle(m, "/*path", [this](Request& req) {
        ++localRuns;
        // Records whether the handler's context had a deadline, to tell the request's own context
        // apart from the gate's.
        localHadDeadline = req.Ctx().Deadline().has_value();
        return Response::Text(200, "local");
      });
    }
  }
  Response Serve(const std::string& method, const std::string& target) {
    Request req(method, target);
    req.SetHost("node-a:8080");
    req.SetRemoteAddr("192.0.2.10:50000");
    return engine.Serve(req);
  }
  Engine engine;
  int localRuns = 0;
  bool localHadDeadline = false;
};

// Builds the blocked form with keys in sorted order: detail, error, hint, primary, reason. The
// detail and primary arguments are inserted as given, so callers pass them already escaped.
std::string blockedBody(const std::string& detail, const std::string& primary, const std::string& reason) {
  return R"({"detail":")" + detail + R"(","error":"cluster_write_blocked","hint":")" + kBlockedHintJSON +
         R"(","primary":")" + primary + R"(","reason":")" + reason + R"("})";
}

// None of these reach the resolver, even though it would answer replica. They are non-write
// methods, lower-case post, paths outside the prefixes, and /api/v1/domain, which is shorter than
// the configured prefix.
TEST(WriteMethodsGate, PassesReadsOtherPathsAndLowerCaseMethodsWithoutAskingTheResolver) {
  struct Case {
    std::string method, target;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/domains"},     {"HEAD", "/api/v1/domains/7"}, {"OPTIONS", "/api/v1/users"},
      {"post", "/api/v1/domains"},    {"POST", "/api/v1/audit-log"}, {"DELETE", "/api/v1/dkim/3"},
      {"PUT", "/api/v1/mail-config"}, {"POST", "/portal/auth"},      {"POST", "/api/v1/domain"},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<ScriptedResolver>();
    r->replica = true;
    Gated g(r);
    Response res = g.Serve(c.method, c.target);
    EXPECT_EQ(res.Status, 200) << c.method << " " << c.target;
    EXPECT_EQ(g.localRuns, 1) << c.method << " " << c.target;
    EXPECT_EQ(r->replicaCalls, 0) << c.method << " " << c.target;
  }
}

TEST(WriteMethodsGate, WritesUnderAPrefixAskTheResolverAndRunLocallyWhenNotAReplica) {
  // /api/v1/domainsX matches because the check is a plain string prefix and does not respect
  // segment boundaries. The query takes no part in the match.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST", "/api/v1/domains"},       {"PUT", "/api/v1/domains/7"},   {"PATCH", "/api/v1/policies/x"},
      {"DELETE", "/api/v1/users/1"},      {"POST", "/api/v1/domainsX"},   {"POST", "/api/v1/domains?x=1"},
  };
  for (const auto& [method, target] : cases) {
    auto r = std::make_shared<ScriptedResolver>();
    Gated g(r);
    Response res = g.Serve(method, target);
    EXPECT_EQ(res.Body, "local") << method << " " << target;
    EXPECT_EQ(r->replicaCalls, 1) << method << " " << target;
    EXPECT_EQ(r->urlCalls, 0);
    // The resolver works under the gate's deadline, which ends with the
    // gate; the local handler keeps the request's own context.
    ASSERT_TRUE(r->seen.has_value());
    // The resolver's context carries a deadline and is already done once Serve returns, while the
    // local handler sees no deadline.
    EXPECT_TRUE(r->seen->Deadline().has_value());
    EXPECT_TRUE(r->seen->Done());
    EXPECT_FALSE(g.localHadDeadline);
  }
}

// With no prefixes every path is gated, so a replica refuses the write with 503.
TEST(WriteMethodsGate, EmptyPrefixListMatchesEveryPath) {
  auto r = std::make_shared<ScriptedResolver>();
  r->replica = true;
  Gated g(r, Config{.Prefixes = {}, .Timeout = std::chrono::seconds(1)});
  Response res = g.Serve("POST", "/anything/at/all");
  EXPECT_EQ(res.Status, 503);
  EXPECT_EQ(g.localRuns, 0);
  EXPECT_EQ(r->replicaCalls, 1);
}

// Both a standalone resolver and a null pointer let every write run locally, without a refusal.
TEST(WriteMethodsGate, StandaloneResolverAndNullResolverHandleEveryWriteLocally) {
  for (auto resolver : {std::shared_ptr<PrimaryResolver>(std::make_shared<StandalonePrimary>()),
                        std::shared_ptr<PrimaryResolver>()}) {
    Gated g(resolver);
    EXPECT_EQ(g.Serve("POST", "/api/v1/domains").Body, "local");
    EXPECT_EQ(g.Serve("DELETE", "/api/v1/users/9").Body, "local");
    EXPECT_EQ(g.localRuns, 2);
  }
  // StandalonePrimary reports not-a-replica and an empty URL.
  StandalonePrimary s;
  auto ctx = Context::Background();
  EXPECT_EQ(s.IsReplica(ctx).value(), false);
  EXPECT_EQ(s.PrimaryURL(ctx).value(), "");
}

TEST(WriteMethodsGate, RefusalsOfTheResolverSteps) {
  struct Case {
    std::string name;
    Result<bool> replica;
    Result<std::string> url;
    std::string wantBody;
    int wantURLCalls;
  };
  const std::vector<Case> cases = {
      {"lookup error", Fail(Error("redis: connection reset by peer")), std::string("http://x"),
       blockedBody("redis: connection reset by peer", "", "primary_lookup_failed"), 0},
      {"url error", true, Fail(Error("cluster:pg-primary-url: <timeout> & \"gone\"")),
       blockedBody(R"(cluster:pg-primary-url: \u003ctimeout\u003e \u0026 \"gone\")", "", "primary_url_unresolved"), 1},
      {"empty url", true, std::string(),
       blockedBody("no primary URL published in cluster:pg-primary-url", "", "primary_unknown"), 1},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<ScriptedResolver>();
    r->replica = c.replica;
    r->url = c.url;
    Gated g(r);
    Response res = g.Serve("DELETE", "/api/v1/domains/7");
    EXPECT_EQ(res.Status, 503) << c.name;
    EXPECT_EQ(res.Body, c.wantBody) << c.name;
    // This form's content type includes a charset, unlike the proxy failure form.
    EXPECT_EQ(res.Header.Get("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(g.localRuns, 0) << c.name;
    EXPECT_EQ(r->urlCalls, c.wantURLCalls) << c.name;
  }
}

// An unparsable URL is refused with the parse error as the detail and the URL, escaped like any
// field, as the primary.
TEST(WriteMethodsGate, UnparsableURLIsRefusedWithTheURLAsPrimary) {
  struct Case {
    std::string url, wantDetail;
  };
  const std::vector<Case> cases = {
      {"http://[::1", R"(parse \"http://[::1\": missing ']' in host)"},
      {"http://10.0.0.5:8080/%zz", R"(parse \"http://10.0.0.5:8080/%zz\": invalid URL escape \"%zz\")"},
      {"://10.0.0.5", R"(parse \"://10.0.0.5\": missing protocol scheme)"},
      {"http://10.0.0.5/\x01", R"(parse \"http://10.0.0.5/\\x01\": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<ScriptedResolver>();
    r->replica = true;
    r->url = c.url;
    Gated g(r);
    Response res = g.Serve("POST", "/api/v1/domains");
    EXPECT_EQ(res.Status, 503) << c.url;
    // The primary is written with the API's escaping like every other field.
    std::string primary = c.url == "http://10.0.0.5/\x01" ? "http://10.0.0.5/\\u0001" : c.url;
    EXPECT_EQ(res.Body, blockedBody(c.wantDetail, primary, "primary_url_invalid")) << c.url;
    EXPECT_EQ(g.localRuns, 0);
  }
}

// proxyFailureAnswer escapes only the detail: quotes, tab and newline, while <, & and > stay as
// they are. Its keys come in a fixed, unsorted order, and its content type has no charset.
TEST(ProxyFailureAnswer, ExactBytes) {
  Response res = proxyFailureAnswer("primary_unreachable", "dial tcp: \"x\"\t<&>\n", "http://10.0.0.5:8080");
  EXPECT_EQ(res.Status, 503);
  EXPECT_EQ(res.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.Body,
            R"({"error":"cluster_write_blocked","reason":"primary_unreachable","detail":"dial tcp: \"x\"\t<&>\n",)"
            R"("primary":"http://10.0.0.5:8080","hint":"Promote a peer to PG primary."})");
  // Reason and primary go in as they are, without escaping.
  Response raw = proxyFailureAnswer("r\"", "d", "http://h/\"q\\");
  EXPECT_EQ(raw.Body,
            R"({"error":"cluster_write_blocked","reason":"r"","detail":"d","primary":"http://h/"q\","hint":"Promote a peer to PG primary."})");
}

TEST(BlockedAnswer, ExactBytesWithSortedKeys) {
  Response res = blockedAnswer("primary_url_invalid", "bad <url>", "http://h/?a&b");
  EXPECT_EQ(res.Status, 503);
  EXPECT_EQ(res.Body, blockedBody(R"(bad \u003curl\u003e)", R"(http://h/?a\u0026b)", "primary_url_invalid"));
}

// Control bytes below 0x20 other than tab, newline and carriage return become a space, and DEL
// passes through. Valid UTF-8 is kept, while each byte of an invalid sequence is replaced on its
// own, so a two-byte remnant yields two replacements.
TEST(JSONQuote, EscapesReplacesAndKeepsUTF8) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path\\", R"("C:\\path\\")"},
      {std::string("nul\0bel\x07" "esc\x1b" "us\x1f", 15), R"("nul bel esc us ")"},
      {"del\x7f", "\"del\x7f\""},
      {"<a & b>", R"("<a & b>")"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x93\xa7", "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x93\xa7\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {"cut \xe2\x86", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},                              // truncated sequence
      {"over\xc0\xaf", "\"over\xef\xbf\xbd\xef\xbf\xbd\""},                              // overlong form
      {"sur\xed\xa0\x80", "\"sur\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                // surrogate half
      {"big\xf4\x90\x80\x80", "\"big\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
      {"lone\x80" "x", "\"lone\xef\xbf\xbdx\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.want) << c.in;
}

// An unparsable remote address yields an empty result whatever the headers say. Otherwise
// X-Forwarded-For is used only when every entry is an IP, and its first entry is taken. After that
// comes a valid X-Real-IP, then the peer host, with v4-mapped v6 unwrapped.
TEST(ClientIP, ForwardingHeadersThenTheConnection) {
  struct Case {
    std::string remote, xff, realIP, want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.9:5555", "", "", "10.0.0.9"},
      {"10.0.0.9:5555", "203.0.113.7", "", "203.0.113.7"},
      {"10.0.0.9:5555", "203.0.113.7, 10.0.0.1,10.0.0.2", "", "203.0.113.7"},
      {"10.0.0.9:5555", " 2001:db8::1 ", "", "2001:db8::1"},
      {"10.0.0.9:5555", "unknown, 203.0.113.7", "198.51.100.4", "198.51.100.4"},
      {"10.0.0.9:5555", "203.0.113.7, garbage", "", "10.0.0.9"},
      {"10.0.0.9:5555", "", "198.51.100.4", "198.51.100.4"},
      {"10.0.0.9:5555", "", "not-an-ip", "10.0.0.9"},
      {"[::1]:8080", "", "", "::1"},
      {"[::ffff:10.1.2.3]:8080", "", "", "10.1.2.3"},
      {"no-port", "203.0.113.7", "", ""},
  };
  for (const auto& c : cases) {
    Request req("POST", "/api/v1/domains");
    req.SetRemoteAddr(c.remote);
    if (!c.xff.empty()) req.Header().Set("X-Forwarded-For", c.xff);
    if (!c.realIP.empty()) req.Header().Set("X-Real-IP", c.realIP);
    EXPECT_EQ(clientIP(req), c.want) << c.remote << " xff=" << c.xff << " real=" << c.realIP;
  }
}

// The defaults gate domains, policies and users and allow 10 s for each forward.
TEST(DefaultConfig, ForwardsDomainsPoliciesAndUsersForTenSeconds) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.Prefixes, (std::vector<std::string>{"/api/v1/domains", "/api/v1/policies", "/api/v1/users"}));
  EXPECT_EQ(c.Timeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace orvane::proxy
