/*
 * Tests sign-in, sign-out and the current-session route, both by calling the shared identity Env's
 * engine in process and over a real listener. Most tests call completeSetup first, because before
 * setup the setup gate answers 503 ahead of every handler. Tokens are checked with the same signer
 * that issued them, and cookie strings are compared whole, so any change to an attribute shows up
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/platform/http/client.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/json/value.hpp"
#include "tests/handlers/identity_env.hpp"

namespace orvane::handlers {
namespace {

namespace json = platform::json;

using testenv::Env;
using testenv::kAdmin;
using testenv::kPassword;

// Building the body through json::Object gets quoting and escaping right for any email or password
// text.
std::string loginBody(std::string_view email, std::string_view password) {
  return json::Object{{"email", email}, {"password", password}}.Encode();
}

// Checks a successful sign-in answer and returns its token.
std::string expectSignedIn(Env& env, const http::Response& res, bool secure) {
  EXPECT_EQ(res.Status, 200) << res.Body;
  auto parsed = json::Parse(res.Body);
  EXPECT_TRUE(parsed) << res.Body;
  if (!parsed) return {};
  // A missing token becomes "", which Verify rejects, so the test fails without dereferencing a
  // null.
  const std::string token = parsed->Find("token") ? parsed->Find("token")->AsString() : "";
  auto tok = env.signer.Verify(token);
  EXPECT_TRUE(tok) << token;
  if (!tok) return {};
  EXPECT_EQ(tok->Actor, kAdmin);
  // Doubled braces are literal braces in fmt. The body must hold exactly actor, expires_at and
  // token in that order, with expires_at equal to the token's Exp.
  EXPECT_EQ(res.Body, fmt::format(R"({{"actor":"{}","expires_at":{},"token":"{}"}})", kAdmin, tok->Exp, token));
  const auto cookies = res.Header.Values("Set-Cookie");
  EXPECT_EQ(cookies.size(), 1u);
  if (cookies.size() == 1) {
    // Max-Age 86400 equals the token's 24-hour lifetime; Secure appears only when the caller
    // expects it.
    EXPECT_EQ(cookies[0], "orvane_session=" + token + "; Path=/; Max-Age=86400; HttpOnly" +
                              (secure ? "; Secure" : "") + "; SameSite=Strict");
  }
  return token;
}

TEST(AuthLogin, BeforeSetup) {
  Env env;
  // Through the gates, the setup gate answers.
  auto res = env.serve("POST", "/api/v1/auth/login", loginBody(kAdmin, kPassword));
  EXPECT_EQ(res.Status, 503);
  EXPECT_EQ(res.Body, testenv::kSetupRequired);
  // The handler alone gives its own short answer.
  http::Request req("POST", "/api/v1/auth/login");
  req.SetBody(loginBody(kAdmin, kPassword));
  auto direct = env.authHandler->Login(req);
  EXPECT_EQ(direct.Status, 503);
  EXPECT_EQ(direct.Body, R"({"error":"setup_required"})");
  EXPECT_FALSE(direct.Header.Has("Set-Cookie"));
}

TEST(AuthLogin, SuccessCookieAndBody) {
  Env env;
  env.completeSetup();
  // The address is trimmed and compared ignoring case; the token is for the
  // stored address.
  auto res = env.serve("POST", "/api/v1/auth/login", loginBody("  ADMIN@Example.com ", kPassword));
  const std::string token = expectSignedIn(env, res, /*secure=*/false);
  ASSERT_FALSE(token.empty());
  auto tok = env.signer.Verify(token);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->Aud, "admin");
  // Lifetime traced: Exp minus Iat is 86400 seconds, the same as the cookie's Max-Age.
  EXPECT_EQ(tok->Exp - tok->Iat, 86400);

  // The cookie works for the next request.
  auto me = env.serve("GET", "/api/v1/auth/me", "", {{"Cookie", "orvane_session=" + token}});
  EXPECT_EQ(me.Status, 200);
  EXPECT_EQ(me.Body, fmt::format(R"({{"actor":"admin@example.com","expires_at":{}}})", tok->Exp));
}

TEST(AuthLogin, SecureCookie) {
  Env env;
  env.completeSetup();
  const std::string b = loginBody(kAdmin, kPassword);
  // X-Forwarded-Proto is compared with case: "https" gives Secure, "HTTPS" does not. A TLS
  // connection gives Secure with no header at all.
  expectSignedIn(env, env.serve("POST", "/api/v1/auth/login", b, {{"X-Forwarded-Proto", "https"}}), true);
  expectSignedIn(env, env.serve("POST", "/api/v1/auth/login", b, {{"X-Forwarded-Proto", "HTTPS"}}), false);
  expectSignedIn(env, env.serve("POST", "/api/v1/auth/login", b, {}, /*tls=*/true), true);
}

// Same status, same body and no cookie in both cases, so an answer does not reveal whether the
// address exists.
TEST(AuthLogin, WrongPasswordAndUnknownAddressLookAlike) {
  Env env;
  env.completeSetup();
  auto wrong = env.serve("POST", "/api/v1/auth/login", loginBody(kAdmin, "not the password"));
  auto unknown = env.serve("POST", "/api/v1/auth/login", loginBody("someone@example.com", kPassword));
  for (const auto* r : {&wrong, &unknown}) {
    EXPECT_EQ(r->Status, 401);
    EXPECT_EQ(r->Body, R"({"error":"invalid_credentials"})");
    EXPECT_FALSE(r->Header.Has("Set-Cookie"));
  }
}

TEST(AuthLogin, RuleMessages) {
  Env env;
  env.completeSetup();
  struct Case { std::string body, want; };
  // Each failing field gets its own message line, joined by newlines in one error string.
  const Case cases[] = {
      {"{}",
       "Key: 'loginRequest.Email' Error:Field validation for 'Email' failed on the 'required' tag\n"
       "Key: 'loginRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag"},
      {R"({"email":"admin@example.com"})",
       "Key: 'loginRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    auto res = env.serve("POST", "/api/v1/auth/login", c.body);
    EXPECT_EQ(res.Status, 400);
    EXPECT_EQ(res.Body, (json::Object{{"error", c.want}}.Encode()));
  }
  // A body that is not JSON also gets 400; its message is not checked.
  EXPECT_EQ(env.serve("POST", "/api/v1/auth/login", "not json").Status, 400);
}

TEST(AuthLogin, UnreadableState) {
  Env env;
  std::filesystem::create_directories(env.store.Dir);
  // A state file holding just "{" cannot be parsed, so Login answers 500 with the parse error's
  // text after "parse setup state: ".
  testing::WriteFile(env.store.Path(), "{");
  http::Request req("POST", "/api/v1/auth/login");
  req.SetBody(loginBody(kAdmin, kPassword));
  auto res = env.authHandler->Login(req);
  EXPECT_EQ(res.Status, 500);
  EXPECT_TRUE(res.Body.starts_with(R"({"error":"parse setup state: )")) << res.Body;
}

TEST(AuthLogout, ClearsTheCookieWithoutAToken) {
  Env env;
  env.completeSetup();
  // Logout needs no token and clears the cookie with Max-Age=0, without SameSite.
  auto res = env.serve("POST", "/api/v1/auth/logout");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"status":"ok"})");
  EXPECT_EQ(res.Header.Values("Set-Cookie"),
            std::vector<std::string_view>{"orvane_session=; Path=/; Max-Age=0; HttpOnly"});
  // Never Secure, even over TLS.
  auto tls = env.serve("POST", "/api/v1/auth/logout", "", {{"X-Forwarded-Proto", "https"}}, true);
  EXPECT_EQ(tls.Header.Get("Set-Cookie"), "orvane_session=; Path=/; Max-Age=0; HttpOnly");
}

TEST(AuthMe, NeedsAValidAdminToken) {
  Env env;
  env.completeSetup();
  // No cookie and no bearer header give 401 with testenv::kNotAuthenticated.
  auto none = env.serve("GET", "/api/v1/auth/me");
  EXPECT_EQ(none.Status, 401);
  EXPECT_EQ(none.Body, testenv::kNotAuthenticated);

  auto bearer = env.signer.Issue("bearer@example.com");
  ASSERT_TRUE(bearer);
  // An invalid cookie does not block a valid bearer header; the session comes from the bearer
  // token.
  auto me = env.serve("GET", "/api/v1/auth/me", "",
                      {{"Cookie", "orvane_session=invalid"}, {"Authorization", "Bearer " + bearer->Text}});
  EXPECT_EQ(me.Status, 200);
  EXPECT_EQ(me.Body, fmt::format(R"({{"actor":"bearer@example.com","expires_at":{}}})", bearer->Claims.Exp));

  // Expired, or issued for the portal with the same secret: no session.
  session::Signer past = env.signer;
  // The clock is moved 25 hours back, so a token with a 24-hour lifetime issued now expired an
  // hour ago.
  past.Now = [] { return platform::Time::Now().Add(-std::chrono::hours(25)); };
  session::Signer portal = env.signer;
  // Same secret but audience "portal", which this side rejects as no admin session.
  portal.Audience = "portal";
  for (const auto* s : {&past, &portal}) {
    auto t = s->Issue(kAdmin);
    ASSERT_TRUE(t);
    auto r = env.serve("GET", "/api/v1/auth/me", "", {{"Cookie", "orvane_session=" + t->Text}});
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(r.Body, testenv::kNotAuthenticated);
  }
}

// The whole first run over a real listener: setup, sign-in, then the
// session by cookie and by bearer header.
TEST(IdentityOverHTTP, SetupSignInAndSession) {
  Env env;
  // Port 0 picks a free port, which Addr() reports after Listen.
  http::Server server(env.engine, {.Addr = "127.0.0.1:0"});
  ASSERT_TRUE(server.Listen());
  // Serve must return success once Shutdown runs at the end; the thread is joined after that.
  std::thread serving([&] { EXPECT_TRUE(server.Serve()); });
  const std::string base = "http://" + server.Addr();
  http::Client client({.Timeout = std::chrono::seconds(30)});
  auto call = [&](std::string method, std::string path, std::string body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest r;
    r.Method = std::move(method);
    r.URL = base + path;
    r.Body = std::move(body);
    for (const auto& [k, v] : headers) r.Header.Add(k, v);
    // Content-Type is set only when there is a body, so the bodiless GETs and logout carry none.
    if (!r.Body.empty()) r.Header.Set("Content-Type", "application/json");
    auto res = client.Do(Context::Background(), r);
    EXPECT_TRUE(res) << (res ? "" : res.error().Text());
    // A failed call yields an empty response, so the later status checks fail rather than crash.
    return res ? *res : http::ClientResponse{};
  };

  // Before setup even a protected route answers the setup gate's 503.
  auto gated = call("GET", "/api/v1/domains");
  EXPECT_EQ(gated.Status, 503);
  EXPECT_EQ(gated.Body, testenv::kSetupRequired);

  auto done = call("POST", "/api/v1/setup/complete",
                   json::Object{{"admin_email", "Admin@Example.com"},
                                {"admin_password", kPassword},
                                {"fqdn", "mail.example.com"},
                                {"acme_email", "acme@example.com"}}
                       .Encode());
  ASSERT_EQ(done.Status, 200) << done.Body;

  // After setup the gate opens, and without credentials the route gives 401.
  EXPECT_EQ(call("GET", "/api/v1/domains").Status, 401);

  auto login = call("POST", "/api/v1/auth/login", loginBody("admin@EXAMPLE.com", kPassword),
                    {{"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(login.Status, 200) << login.Body;
  auto parsed = json::Parse(login.Body);
  ASSERT_TRUE(parsed);
  const std::string token = parsed->Find("token")->AsString();
  EXPECT_EQ(login.Header.Get("Set-Cookie"),
            "orvane_session=" + token + "; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Strict");

  auto byCookie = call("GET", "/api/v1/auth/me", "", {{"Cookie", "orvane_session=" + token}});
  EXPECT_EQ(byCookie.Status, 200);
  EXPECT_TRUE(byCookie.Body.starts_with(R"({"actor":"admin@example.com","expires_at":)")) << byCookie.Body;
  auto byBearer = call("GET", "/api/v1/domains", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(byBearer.Status, 200);
  EXPECT_EQ(byBearer.Body, R"({"actor":"admin@example.com"})");
  // A valid token on an unknown path gives 404, not 401, so authentication passes before the
  // not-found answer.
  auto unknown = call("GET", "/api/v1/nowhere", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(unknown.Status, 404);

  // Logout works without any credentials and sends the clearing cookie.
  auto logout = call("POST", "/api/v1/auth/logout");
  EXPECT_EQ(logout.Status, 200);
  EXPECT_EQ(logout.Header.Get("Set-Cookie"), "orvane_session=; Path=/; Max-Age=0; HttpOnly");

  // Shutdown must finish within 10 seconds; it makes Serve return so the thread can be joined.
  ASSERT_TRUE(server.Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(10))));
  serving.join();
}

}  // namespace
}  // namespace orvane::handlers
