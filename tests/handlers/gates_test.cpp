/*
 * Checks the setup gate and the authentication gate that `Env` installs in front of the main
 * listener, then the two helpers that read and hand on the session token. Each table case is
 * served in process through `Env::serve`. The status is compared, and the body is compared too
 * unless the case leaves it empty. The gate tests follow the server's life: first no state file,
 * then a completed state without a session, then one with a session, then no signer, and finally a
 * broken state file. `readToken` and `tokenFromContext` are tested on bare requests, without the
 * engine.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/handlers/identity_env.hpp"

namespace orvane::handlers {
namespace {

namespace json = platform::json;

using testenv::Env;
using testenv::kNotAuthenticated;
using testenv::kSetupRequired;

// One request and its expected answer. Because the body is compared only when non-empty, a case
// can pin just the status.
struct GateCase {
  const char* method;
  const char* path;
  int status;
  std::string body;  // "" when only the status matters
};

// Every case is served with an empty body and the same header list, so a test that needs a cookie
// or bearer header sends it with every case in that call. Each failure message names the method
// and path so a table row can be found.
void expectCases(Env& env, std::initializer_list<GateCase> cases,
                 std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  for (const auto& c : cases) {
    auto res = env.serve(c.method, c.path, "", headers);
    // The actual body is printed on a status mismatch, so an unexpected refusal shows which gate
    // produced it.
    EXPECT_EQ(res.Status, c.status) << c.method << " " << c.path << ": " << res.Body;
    if (!c.body.empty()) {
      EXPECT_EQ(res.Body, c.body) << c.method << " " << c.path;
    }
  }
}

// No state file has been written, so setup is not complete. Every path outside the setup gate's
// skip prefixes, even one no route matches, gets 503 with `kSetupRequired` rather than the
// router's 404.
TEST(Gates, BeforeSetup) {
  Env env;
  expectCases(env, {
      {"GET", "/api/v1/domains", 503, kSetupRequired},
      {"GET", "/api/v1/cluster/nodes", 503, kSetupRequired},
      {"POST", "/api/v1/cluster/join-token", 503, kSetupRequired},
      {"POST", "/api/v1/auth/login", 503, kSetupRequired},
      {"GET", "/api/v1/auth/me", 503, kSetupRequired},
      {"GET", "/portal/me", 503, kSetupRequired},
      {"GET", "/no/such/path", 503, kSetupRequired},
      {"GET", "/api/v1/setupX", 503, kSetupRequired},  // the skip entry ends in "/"
      {"GET", "/healthz", 200, R"({"status":"ok","version":"0.1.0"})"},
      {"GET", "/api/v1/setup/status", 200, R"({"admin_email":"","completed":false,"fqdn":""})"},
      // A joining node may call these before setup is done, and without a
      // session (the authentication gate skips them too).
      {"POST", "/api/v1/cluster/register", 200, R"({"actor":""})"},
      {"POST", "/api/v1/cluster/issue-cert", 200, R"({"actor":""})"},
      {"GET", "/api/v1/cluster/ca", 200, R"({"actor":""})"},
      // The local views show mail addresses: not open before setup.
      {"GET", "/api/v1/cluster/mail-queue/local", 503, kSetupRequired},
      {"GET", "/api/v1/cluster/logs/local", 503, kSetupRequired},
      // Plain prefixes: a longer path passes both gates and meets the 404.
      {"GET", "/api/v1/cluster/register-extra", 404, ""},
  });
  // The refusal is sent as JSON with an explicit charset, not as plain text.
  auto res = env.serve("GET", "/api/v1/domains");
  EXPECT_EQ(res.Header.Get("Content-Type"), "application/json; charset=utf-8");
}

// With a completed state and no credentials, the authentication gate answers 401
// `kNotAuthenticated` for protected and unknown paths alike. Skip-listed cluster and portal paths
// reach their handler with an empty actor.
TEST(Gates, AfterSetupWithoutSession) {
  Env env;
  env.completeSetup();
  expectCases(env, {
      {"GET", "/api/v1/domains", 401, kNotAuthenticated},
      {"GET", "/api/v1/cluster/nodes", 401, kNotAuthenticated},
      {"POST", "/api/v1/cluster/join-token", 401, kNotAuthenticated},
      {"GET", "/no/such/path", 401, kNotAuthenticated},
      {"GET", "/api/v1/auth/me", 401, kNotAuthenticated},  // the handler's own answer
      {"GET", "/api/v1/cluster/ca", 200, R"({"actor":""})"},
      {"POST", "/api/v1/cluster/register", 200, R"({"actor":""})"},
      // The local views need the session (peers use the agent listener).
      {"GET", "/api/v1/cluster/mail-queue/local", 401, kNotAuthenticated},
      {"GET", "/api/v1/cluster/logs/local", 401, kNotAuthenticated},
      {"GET", "/portal/me", 200, R"({"actor":""})"},  // left to the portal's own check
      {"GET", "/healthz", 200, ""},
      {"GET", "/api/v1/setup/status", 200, ""},
  });
  // An invalid or foreign token is no session.
  session::Signer other = env.signer;
  // The copy keeps the audience and TTL but signs with a different 32-byte secret. The token is
  // well formed, yet `env`'s signer must not verify it.
  other.Secret = std::string(32, 'o');
  auto foreign = other.Issue(testenv::kAdmin);
  // Stops here if issuing failed, because `foreign->Text` below would otherwise read an empty
  // result.
  ASSERT_TRUE(foreign);
  expectCases(env, {{"GET", "/api/v1/domains", 401, kNotAuthenticated}},
              {{"Authorization", "Bearer " + foreign->Text}});
  // The right cookie name with a value that is no token at all also counts as no session.
  expectCases(env, {{"GET", "/api/v1/domains", 401, kNotAuthenticated}},
              {{"Cookie", "orvane_session=garbage"}});
}

// A cookie issued by `env`'s own signer gets past the gate, and the echo handler reports its
// actor. Unknown paths now reach the router and get its plain-text 404.
TEST(Gates, AfterSetupWithSession) {
  Env env;
  env.completeSetup();
  const std::string cookie = "orvane_session=" + env.token();
  const std::string actor = R"({"actor":"admin@example.com"})";
  expectCases(env, {
      {"GET", "/api/v1/domains", 200, actor},
      {"POST", "/api/v1/cluster/join-token", 200, actor},
      // Skipped paths still get the verified token.
      {"GET", "/api/v1/cluster/ca", 200, actor},
      {"GET", "/portal/me", 200, actor},
      {"GET", "/no/such/path", 404, "404 page not found"},
  }, {{"Cookie", cookie}});
}

// With no signer the authentication gate has nothing to verify against, so even a bearer token
// issued by `env.signer` gets 401. `AuthHandler` is only built when a signer exists, so its routes
// are absent.
TEST(Gates, WithoutSignerNothingIsAuthenticated) {
  Env env(/*withSigner=*/false);
  env.completeSetup();
  expectCases(env, {
      {"GET", "/api/v1/domains", 401, kNotAuthenticated},
      {"GET", "/api/v1/cluster/ca", 200, R"({"actor":""})"},
      {"GET", "/api/v1/setup/status", 200, ""},
      // The sign-in routes do not exist; the skip list lets the request on
      // to the router.
      {"POST", "/api/v1/auth/login", 404, ""},
  }, {{"Authorization", "Bearer " + env.token()}});
}

// The setup gate reads the state file on each request. A parse failure becomes a 500 on that
// request only and is not remembered.
TEST(Gates, UnreadableStateIsA500PerRequest) {
  Env env;
  // Creates the state folder so the broken file can be written at `store.Path()`.
  std::filesystem::create_directories(env.store.Dir);
  testing::WriteFile(env.store.Path(), "{broken");
  auto res = env.serve("GET", "/api/v1/domains");
  EXPECT_EQ(res.Status, 500);
  EXPECT_TRUE(res.Body.starts_with(R"({"error":"parse setup state: )")) << res.Body;
  // Skipped paths do not read the file.
  EXPECT_EQ(env.serve("POST", "/api/v1/cluster/register").Status, 200);
  // Once fixed, the next request sees the good file.
  env.completeSetup();
  // The answer is 401, not 503 or 500: the rewritten state reads as completed, so the request
  // moves on to the authentication gate.
  EXPECT_EQ(env.serve("GET", "/api/v1/domains").Status, 401);
}

// `readToken` tries the `orvane_session` cookie first and falls back to an `Authorization` header
// of exactly "Bearer " plus the token. A cookie that fails verification does not block a valid
// bearer.
TEST(ReadToken, CookieFirstThenBearer) {
  Env env;
  const std::string good = env.token("cookie@example.com");
  const std::string bearer = env.token("bearer@example.com");
  // An empty `actor` means `readToken` must return no token.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> actor;
  };
  // The bearer rows pin the header form: the scheme is case sensitive, exactly one space follows
  // it, the token must be non-empty, and "Basic" is ignored. A cookie under any other name is
  // ignored as well.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"cookie", {{"Cookie", "orvane_session=" + good}}, "cookie@example.com"},
      {"cookie among others", {{"Cookie", "a=1; orvane_session=" + good + "; b=2"}}, "cookie@example.com"},
      {"bearer", {{"Authorization", "Bearer " + bearer}}, "bearer@example.com"},
      {"both valid: cookie wins",
       {{"Cookie", "orvane_session=" + good}, {"Authorization", "Bearer " + bearer}},
       "cookie@example.com"},
      {"invalid cookie, valid bearer",
       {{"Cookie", "orvane_session=nonsense"}, {"Authorization", "Bearer " + bearer}},
       "bearer@example.com"},
      {"empty cookie, valid bearer",
       {{"Cookie", "orvane_session="}, {"Authorization", "Bearer " + bearer}},
       "bearer@example.com"},
      {"valid cookie, invalid bearer",
       {{"Cookie", "orvane_session=" + good}, {"Authorization", "Bearer nonsense"}},
       "cookie@example.com"},
      {"other cookie name", {{"Cookie", "orvane_portal=" + good}}, std::nullopt},
      {"lower-case scheme", {{"Authorization", "bearer " + bearer}}, std::nullopt},
      {"two spaces", {{"Authorization", "Bearer  " + bearer}}, std::nullopt},
      {"no space", {{"Authorization", "Bearer" + bearer}}, std::nullopt},
      {"scheme only", {{"Authorization", "Bearer "}}, std::nullopt},
      {"basic", {{"Authorization", "Basic " + bearer}}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request req("GET", "/");
    for (const auto& [k, v] : c.headers) req.Header().Add(k, v);
    auto tok = readToken(req, &env.signer);
    // `ASSERT` rather than `EXPECT`, so `*c.actor` below is only read when a token was both
    // expected and found.
    ASSERT_EQ(tok.has_value(), c.actor.has_value()) << c.name;
    if (tok) {
      EXPECT_EQ(tok->Actor, *c.actor) << c.name;
    }
    // A null signer never yields a token, whatever the headers hold.
    EXPECT_FALSE(readToken(req, nullptr)) << c.name;
  }
}

// `tokenFromContext` returns a pointer only when the "orvane_token" key holds a `session::Token`.
// A value of another type under the same key gives `nullptr`.
TEST(TokenFromContext, OnlyWhatTheGateStored) {
  http::Request req("GET", "/");
  EXPECT_EQ(tokenFromContext(req), nullptr);
  req.Set("orvane_token", std::string("not a token"));
  EXPECT_EQ(tokenFromContext(req), nullptr);
  // The last constructor argument is the one read back as `Exp` below.
  req.Set("orvane_token", session::Token{"a@b.example", "admin", 1, 2});
  const session::Token* t = tokenFromContext(req);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Actor, "a@b.example");
  EXPECT_EQ(t->Exp, 2);
}

}  // namespace
}  // namespace orvane::handlers
