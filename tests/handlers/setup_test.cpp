/*
 * Exercises the setup status and completion endpoints on the shared identity test environment,
 * which holds the setup state store, the engine and a way to mint session tokens. Refused requests
 * are checked by their exact error JSON. Validation messages are one line per failed rule, joined
 * by newlines in field order. Decoder errors carry no rule prefix, and completion failures are
 * passed through as 400. A successful completion normalizes the e-mails and first mail domain and
 * answers with completed_at. After that, only a session for the same admin e-mail can complete
 * again, replacing the stored settings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/platform/json/value.hpp"
#include "tests/handlers/identity_env.hpp"

namespace orvane::handlers {
namespace {

namespace json = platform::json;

using testenv::Env;

// Builds one validator line; for example, line("Request", "FQDN", "required") gives "Key:
// 'Request.FQDN' Error:Field validation for 'FQDN' failed on the 'required' tag".
std::string line(std::string_view record, std::string_view field, std::string_view tag) {
  return fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", record, field,
                     field, tag);
}

// first defaults to empty, and a repeat completion built this way clears the stored first mail
// domain.
std::string body(std::string_view admin, std::string_view password, std::string_view fqdn,
                 std::string_view acme, std::string_view first = "") {
  return json::Object{{"admin_email", admin},
                      {"admin_password", password},
                      {"fqdn", fqdn},
                      {"acme_email", acme},
                      {"first_mail_domain", first}}
      .Encode();
}

// Before setup the fields are empty strings; the status answer never includes completed_at, unlike
// the completion answer.
TEST(SetupStatus, BeforeAndAfter) {
  Env env;
  auto res = env.serve("GET", "/api/v1/setup/status");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"admin_email":"","completed":false,"fqdn":""})");
  env.completeSetup();
  res = env.serve("GET", "/api/v1/setup/status");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"admin_email":"admin@example.com","completed":true,"fqdn":"mail.example.com"})");
}

TEST(SetupComplete, RuleMessages) {
  Env env;
  const std::string twelve = "123456789012";
  struct Case { std::string name, body, want; };
  // Every failing rule is reported on its own line, in the order AdminEmail, AdminPassword, FQDN,
  // ACMEEmail, so several errors show at once.
  const Case cases[] = {
      {"empty object", "{}",
       line("Request", "AdminEmail", "required") + "\n" + line("Request", "AdminPassword", "required") + "\n" +
           line("Request", "FQDN", "required") + "\n" + line("Request", "ACMEEmail", "required")},
      {"11 characters", body("admin@example.com", "12345678901", "mail.example.com", "acme@example.com"),
       line("Request", "AdminPassword", "min")},
      // Characters, not bytes: eleven two-byte letters are too short.
      {"11 non-ASCII characters", body("admin@example.com", "ääääääääääá", "mail.example.com", "acme@example.com"),
       line("Request", "AdminPassword", "min")},
      {"bad e-mails", body("admin", twelve, "mail.example.com", "Jane <acme@example.com>"),
       line("Request", "AdminEmail", "email") + "\n" + line("Request", "ACMEEmail", "email")},
      {"several fields", body("", "short", "", "acme@localhost"),
       line("Request", "AdminEmail", "required") + "\n" + line("Request", "AdminPassword", "min") + "\n" +
           line("Request", "FQDN", "required") + "\n" + line("Request", "ACMEEmail", "email")},
  };
  for (const auto& c : cases) {
    auto res = env.serve("POST", "/api/v1/setup/complete", c.body);
    EXPECT_EQ(res.Status, 400) << c.name;
    EXPECT_EQ(res.Body, (json::Object{{"error", c.want}}.Encode())) << c.name;
  }
  // Decoder errors come before the rules.
  for (std::string bad : {"", "{", "[]", R"({"admin_email": 5})"}) {
    auto res = env.serve("POST", "/api/v1/setup/complete", bad);
    EXPECT_EQ(res.Status, 400) << bad;
    auto parsed = json::Parse(res.Body);
    ASSERT_TRUE(parsed) << res.Body;
    const auto* err = parsed->Find("error");
    ASSERT_NE(err, nullptr);
    EXPECT_FALSE(err->AsString().empty());
    EXPECT_EQ(err->AsString().find("Key: "), std::string::npos) << err->AsString();
  }
  // No refused request may create the state file.
  EXPECT_FALSE(std::filesystem::exists(env.store.Path()));
}

TEST(SetupComplete, FailuresOfCompleteAre400) {
  Env env;
  struct Case { std::string body, want; };
  // These bodies pass the rules and fail inside completion: one on the hostname check, the other
  // on bcrypt's 72-byte limit, with a 73-byte password that satisfies the length rule.
  const Case cases[] = {
      {body("admin@example.com", "123456789012", "localhost", "acme@example.com"),
       "fqdn \"localhost\" does not look like a fully-qualified hostname"},
      {body("admin@example.com", std::string(73, 'x'), "mail.example.com", "acme@example.com"),
       "hash admin password: bcrypt: password length exceeds 72 bytes"},
  };
  for (const auto& c : cases) {
    auto res = env.serve("POST", "/api/v1/setup/complete", c.body);
    EXPECT_EQ(res.Status, 400);
    EXPECT_EQ(res.Body, (json::Object{{"error", c.want}}.Encode()));
  }
  // A corrupt state file is reported by status (500) and completion (400).
  std::filesystem::create_directories(env.store.Dir);
  testing::WriteFile(env.store.Path(), "corrupt");
  auto status = env.serve("GET", "/api/v1/setup/status");
  EXPECT_EQ(status.Status, 500);
  EXPECT_TRUE(status.Body.starts_with(R"({"error":"parse setup state: )")) << status.Body;
  auto res = env.serve("POST", "/api/v1/setup/complete",
                       body("admin@example.com", "123456789012", "mail.example.com", "acme@example.com"));
  EXPECT_EQ(res.Status, 400);
  EXPECT_EQ(res.Body, status.Body);
}

TEST(SetupComplete, CompletesThenOnlyTheAdminMayRepeat) {
  Env env;
  // Taken before the request, so CompletedAt can be checked not to precede it.
  const platform::Time before = platform::Time::Now();
  // Spaces and capitals test normalization: both e-mails are trimmed and lowercased, and the first
  // mail domain is trimmed.
  auto res = env.serve("POST", "/api/v1/setup/complete",
                       body("  Admin@Example.COM ", "123456789012", "mail.example.com", "ACME@example.com",
                            " example.com "));
  ASSERT_EQ(res.Status, 200) << res.Body;
  auto st = env.store.Load();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->AdminEmail, "admin@example.com");
  EXPECT_EQ(st->ACMEEmail, "acme@example.com");
  EXPECT_EQ(st->FirstMailDomain, "example.com");
  ASSERT_TRUE(st->CompletedAt);
  EXPECT_FALSE(st->CompletedAt->Before(before));
  const std::string want = json::Object{{"admin_email", "admin@example.com"},
                                        {"completed", true},
                                        {"completed_at", platform::FormatRFC3339Nano(*st->CompletedAt)},
                                        {"fqdn", "mail.example.com"}}
                               .Encode();
  EXPECT_EQ(res.Body, want);
  EXPECT_EQ(env.serve("GET", "/api/v1/setup/status").Body,
            R"({"admin_email":"admin@example.com","completed":true,"fqdn":"mail.example.com"})");

  // Completed: without a valid administrator token any completion is 401.
  const std::string again = body("admin@example.com", "another password", "mx.example.net", "acme@example.net");
  // Once setup is complete, both a request with no session and one with a forged cookie get the
  // shared not-authenticated body.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Cookie", "orvane_session=forged"}}}) {
    http::Request req("POST", "/api/v1/setup/complete");
    for (const auto& [k, v] : headers) req.Header().Add(k, v);
    req.SetBody(again);
    auto r = env.engine.Serve(req);
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(r.Body, testenv::kNotAuthenticated);
  }
  // The rules still come first.
  EXPECT_EQ(env.serve("POST", "/api/v1/setup/complete", "{}").Status, 400);

  // A real session for the stored admin; the admin e-mail in a repeat body must match it.
  const std::string cookie = "orvane_session=" + env.token("admin@example.com");
  auto other = env.serve("POST", "/api/v1/setup/complete",
                         body("other@example.com", "another password", "mx.example.net", "acme@example.net"),
                         {{"Cookie", cookie}});
  EXPECT_EQ(other.Status, 400);
  EXPECT_EQ(other.Body, R"({"error":"setup already completed under a different admin email"})");

  auto same = env.serve("POST", "/api/v1/setup/complete", again, {{"Cookie", cookie}});
  ASSERT_EQ(same.Status, 200) << same.Body;
  auto replaced = env.store.Load();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->FQDN, "mx.example.net");
  EXPECT_EQ(replaced->ACMEEmail, "acme@example.net");
  // again omits first_mail_domain, so the repeat clears the stored one instead of keeping it.
  EXPECT_EQ(replaced->FirstMailDomain, "");
  // The stored hash now verifies the new password.
  EXPECT_TRUE(setup::CheckPassword(replaced->AdminPasswordHash, "another password"));
}

}  // namespace
}  // namespace orvane::handlers
