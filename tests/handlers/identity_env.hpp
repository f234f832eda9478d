#pragma once
// The gates and identity routes of the main listener, wired as orvane-api
// wires them, over a temporary state folder and a test signer. Routes of
// other areas that the gates must let through (or hold back) are stood in
// for by a handler that answers 200 {"actor": <verified token's actor or "">}.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "internal/handlers/auth.hpp"
#include "internal/handlers/gates.hpp"
#include "internal/handlers/health.hpp"
#include "internal/handlers/setup.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/services/session/signer.hpp"
#include "internal/services/setup/password.hpp"
#include "internal/services/setup/store.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers::testenv {

namespace json = platform::json;

inline constexpr const char* kAdmin = "admin@example.com";
inline constexpr const char* kPassword = "correct horse battery";

// One bcrypt hash of kPassword for the whole test program (cost 12 is slow
// on purpose).
inline const std::string& passwordHash() {
  static const std::string h = [] {
    auto r = setup::HashPassword(kPassword);
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }();
  return h;
}

inline http::Response echoActor(http::Request& req) {
  const session::Token* t = tokenFromContext(req);
  return http::Response::JSON(200, json::Object{{"actor", t ? t->Actor : std::string()}}.Encode());
}

struct Env {
  testing::TempDir dir;
  setup::Store store{dir / "var/lib/orvane"};
  session::Signer signer;
  http::Engine engine;
  SetupHandler setupHandler{store};
  std::unique_ptr<AuthHandler> authHandler;

  explicit Env(bool withSigner = true) {
    signer.Secret = std::string(32, 's');
    signer.Audience = "admin";
    signer.TTL = session::kAdminTTL;

    engine.Use(http::PanicRecovery());
    engine.GET("/healthz", Health("0.1.0"));
    engine.Use(setupHandler.SetupGate(kSetupGateSkipPrefixes));
    engine.Use(AuthRequired({.Signer = withSigner ? &signer : nullptr, .SkipPrefixes = kAuthSkipPrefixes}));
    auto api = engine.Sub("/api/v1");
    setupHandler.Register(api);
    if (withSigner) {
      authHandler = std::make_unique<AuthHandler>(store, signer);
      authHandler->Register(api);
    }
    api.GET("/domains", echoActor);
    api.GET("/cluster/nodes", echoActor);
    api.POST("/cluster/join-token", echoActor);
    api.POST("/cluster/register", echoActor);
    api.POST("/cluster/issue-cert", echoActor);
    api.GET("/cluster/ca", echoActor);
    api.GET("/cluster/mail-queue/local", echoActor);
    api.GET("/cluster/logs/local", echoActor);
    engine.GET("/portal/me", echoActor);
  }

  // Writes a completed state for kAdmin / kPassword without running setup.
  void completeSetup() {
    setup::State st;
    st.AdminEmail = kAdmin;
    st.AdminPasswordHash = passwordHash();
    st.FQDN = "mail.example.com";
    st.ACMEEmail = "acme@example.com";
    st.Completed = true;
    st.CompletedAt = platform::Time::Now();
    ASSERT_TRUE(store.Save(st));
  }

  std::string token(std::string actor = kAdmin) {
    auto t = signer.Issue(actor);
    EXPECT_TRUE(t);
    return t->Text;
  }

  http::Response serve(std::string method, std::string target, std::string body = "",
                       std::initializer_list<std::pair<std::string, std::string>> headers = {},
                       bool tls = false) {
    http::Request req(std::move(method), std::move(target));
    for (const auto& [k, v] : headers) req.Header().Add(k, v);
    req.SetBody(std::move(body));
    req.SetTLS(tls);
    return engine.Serve(req);
  }
};

inline const std::string kSetupRequired =
    R"({"detail":"first-time setup has not been completed — POST /api/v1/setup/complete",)"
    R"("error":"setup_required","hint":"open the UI root URL, the browser will be redirected to /setup"})";
inline const std::string kNotAuthenticated = R"({"error":"not_authenticated"})";

}  // namespace orvane::handlers::testenv
