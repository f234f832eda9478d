// Portal sign-in, sign-out, "who am I" and the portal session check, wired
// behind the main listener's gates as orvane-api wires them, with a real
// database and audit log, a real Dovecot and a scripted IMAP peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/handlers/gates.hpp"
#include "internal/handlers/portal_filters.hpp"
#include "internal/handlers/portal_prefs.hpp"
#include "internal/handlers/portal_quarantine.hpp"
#include "internal/handlers/portal_session.hpp"
#include "internal/handlers/setup.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json/object.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/services/audit/audit.hpp"
#include "internal/services/domains/repo.hpp"
#include "internal/services/session/signer.hpp"
#include "internal/services/setup/store.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/imap_script.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::handlers {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;

// The one account the suite's Dovecot holds (see SetUpTestSuite); tests against a scripted IMAP
// peer use other addresses, since that peer answers by its script, not by a user list.
constexpr const char* kAlice = "alice@example.com";
constexpr const char* kAlicePassword = "s3cret";
// Expected error bodies, compared byte for byte with the response, so key order and spacing must
// match what the handlers write.
const std::string kPortalNotAvailable = R"({"error":"portal_not_available"})";
const std::string kInvalidCredentials = R"({"error":"invalid_credentials"})";
const std::string kIMAPUnreachable = R"({"error":"imap_unreachable"})";
const std::string kNotAuthenticated = R"({"error":"not_authenticated"})";

// JSON encoding escapes quotes and backslashes, so a password such as ` pa"ss\word ` reaches the
// handler exactly as typed.
std::string loginBody(std::string_view email, std::string_view password) {
  return json::Object{{"email", email}, {"password", password}}.Encode();
}

// Defaults describe an active domain with IMAP sign-in on, plain IMAP on localhost; port 0 is
// always replaced by the port of a running peer. Designated initializers let a case set only the
// fields it changes, but they must follow this declaration order.
struct DomainIMAP {
  bool active = true, imapAuth = true;
  std::string host = "127.0.0.1";
  int64_t port = 0;
  bool tls = false, skipVerify = false;
};

class PortalTest : public ::testing::Test {
 protected:
  // One Dovecot serves every fixture test; only its ports and alice's account are used.
  // PortalStopped starts its own server so that stopping it leaves this one running.
  static void SetUpTestSuite() {
    dovecot = new orvane::testing::Dovecot(std::vector<orvane::testing::DovecotUser>{{kAlice, kAlicePassword}});
  }
  static void TearDownTestSuite() {
    delete dovecot;
    dovecot = nullptr;
  }

  // The two signers get different secrets and audiences, so a token from one can be tested against
  // the other. The setup state is saved as completed; otherwise the setup gate would answer 503,
  // as OnlyAfterSetup shows by saving an empty state.
  void SetUp() override {
    portalSigner.Secret = std::string(32, 'p');
    portalSigner.Audience = std::string(session::kPortalAudience);
    portalSigner.TTL = session::kPortalTTL;
    adminSigner.Secret = std::string(32, 'a');
    adminSigner.Audience = std::string(session::kAdminAudience);
    adminSigner.TTL = session::kAdminTTL;

    setup::State st;
    st.AdminEmail = "admin@example.com";
    st.Completed = true;
    ASSERT_TRUE(store.Save(st));

    // Both repositories sit on this test's own database, so domains and audit rows never carry
    // over between tests.
    domainRepo = domains::New(db.Pool());
    auto auditRepo = audit::New(db.Pool());
    handler = std::make_unique<PortalSessionHandler>(PortalSessionHandler::Deps{
        .Domains = domainRepo,
        .Audit = auditRepo,
        .Signer = &portalSigner,
    });
    // The other portal areas, for the route table only.
    quarantineHandler.emplace(PortalQuarantineHandler::Deps{.Audit = auditRepo, .Signer = &portalSigner});
    // These handlers share the audit repository and the portal signer with the session handler;
    // here they only add their routes for RoutesInOnePlace.
    filtersHandler.emplace(PortalFiltersHandler::Deps{.Audit = auditRepo, .Signer = &portalSigner});
    prefsHandler.emplace(PortalPrefsHandler::Deps{.Audit = auditRepo, .Signer = &portalSigner});
    // The order of orvane-api: gates first, then the portal routes on the
    // engine itself.
    engine.Use(http::PanicRecovery());
    // Gates run in the order they are added: panic recovery, then the setup gate, then the
    // administrator check. SessionCheck expects a portal token alone to get past the administrator
    // check, so kAuthSkipPrefixes has to cover the portal paths.
    engine.Use(setupHandler.SetupGate(kSetupGateSkipPrefixes));
    engine.Use(AuthRequired({.Signer = &adminSigner, .SkipPrefixes = kAuthSkipPrefixes}));
    // Routes are registered after the gates, so every portal route runs behind all three.
    auto root = engine.Root();
    handler->Register(root);
    quarantineHandler->Register(root);
    filtersHandler->Register(root);
    prefsHandler->Register(root);
  }

  // Stores one domain with the given IMAP settings. An ASSERT inside this void helper returns from
  // the helper only; the calling test keeps running.
  void addDomain(const std::string& name, const DomainIMAP& d) {
    domains::Domain dom;
    dom.Name = name;
    dom.Active = d.active;
    dom.IMAPAuthEnabled = d.imapAuth;
    dom.IMAPHost = d.host;
    dom.IMAPPort = d.port;
    dom.IMAPTLS = d.tls;
    dom.IMAPSkipVerify = d.skipVerify;
    auto stored = domainRepo->Create(ctx, dom);
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  // Runs an in-memory request through the engine without any socket. The tls flag marks the
  // request as having arrived over TLS, and SecureCookie expects that to add Secure to the session
  // cookie.
  http::Response serve(std::string method, std::string target, std::string body = "",
                       std::initializer_list<std::pair<std::string, std::string>> headers = {}, bool tls = false) {
    http::Request req(std::move(method), std::move(target));
    for (const auto& [k, v] : headers) req.Header().Add(k, v);
    req.SetBody(std::move(body));
    req.SetTLS(tls);
    return engine.Serve(req);
  }
  http::Response login(std::string_view email, std::string_view password,
                       std::initializer_list<std::pair<std::string, std::string>> headers = {}, bool tls = false) {
    return serve("POST", "/portal/auth", loginBody(email, password), headers, tls);
  }

  // "actor|action|subject|detail" of every audit row, oldest first.
  std::vector<std::string> auditRows() {
    // coalesce turns a NULL subject or detail into "<null>", so a NULL can be told apart from an
    // empty string; ORDER BY id yields insertion order.
    auto rows = db.Pool()->Query(
        ctx, "SELECT actor, action, coalesce(subject, '<null>'), coalesce(detail::text, '<null>') FROM audit_log ORDER BY id");
    // A helper that returns a value cannot use ASSERT_* in gtest, so a failed query throws
    // instead, which fails the test.
    if (!rows) throw std::runtime_error(rows.error().Text());
    std::vector<std::string> out;
    for (const auto& r : *rows) {
      out.push_back(fmt::format("{}|{}|{}|{}", r.Text(0), r.Text(1), r.Text(2), r.Text(3)));
    }
    return out;
  }

  // Checks a successful sign-in answer for actor and returns its token.
  std::string expectSignedIn(const http::Response& res, const std::string& actor, bool secure = false) {
    // Failures are recorded with EXPECT/ADD_FAILURE and an empty token is returned, because ASSERT
    // cannot be used in a function that returns a string.
    EXPECT_EQ(res.Status, 200) << res.Body;
    auto parsed = json::Parse(res.Body);
    if (!parsed || !parsed->Find("token")) {
      ADD_FAILURE() << res.Body;
      return {};
    }
    const std::string token = parsed->Find("token")->AsString();
    // Verifying with portalSigner checks both the portal secret and the portal audience.
    auto tok = portalSigner.Verify(token);
    if (!tok) {
      ADD_FAILURE() << tok.error().Text();
      return {};
    }
    EXPECT_EQ(tok->Actor, actor);
    EXPECT_EQ(tok->Aud, "portal");
    // 7200 seconds is the two-hour portal lifetime; comparing Exp with Iat does not depend on the
    // clock.
    EXPECT_EQ(tok->Exp - tok->Iat, 7200);
    // The body is checked in full, keys in alphabetical order, and expires_at must equal the
    // token's own Exp.
    EXPECT_EQ(res.Body, fmt::format(R"({{"actor":"{}","expires_at":{},"token":"{}"}})", actor, tok->Exp, token));
    // There must be exactly one Set-Cookie header. With secure true it reads
    // "orvane_portal=<token>; Path=/; Max-Age=7200; HttpOnly; Secure; SameSite=Strict"; otherwise
    // the "; Secure" part is missing.
    EXPECT_EQ(res.Header.Values("Set-Cookie"),
              (std::vector<std::string_view>{"orvane_portal=" + token + "; Path=/; Max-Age=7200; HttpOnly" +
                                             (secure ? "; Secure" : "") + "; SameSite=Strict"}));
    return token;
  }

  static orvane::testing::Dovecot* dovecot;
  Context ctx = Context::Background();
  // Members are built in declaration order: db before domainRepo, dir before store, store before
  // setupHandler, and the signers before the handlers that point at them. engine is declared last,
  // so it is destroyed first, before the handlers it routes to.
  orvane::testing::TestDatabase db;
  orvane::testing::TempDir dir;
  // The store lives under the per-test temp dir, so each test starts with fresh setup state.
  setup::Store store{dir / "var/lib/orvane"};
  SetupHandler setupHandler{store};
  session::Signer portalSigner, adminSigner;
  std::shared_ptr<domains::Repo> domainRepo;
  std::unique_ptr<PortalSessionHandler> handler;
  std::optional<PortalQuarantineHandler> quarantineHandler;
  std::optional<PortalFiltersHandler> filtersHandler;
  std::optional<PortalPrefsHandler> prefsHandler;
  http::Engine engine;
};
// Defined outside the class because it is a static member; SetUpTestSuite fills it and
// TearDownTestSuite clears it.
orvane::testing::Dovecot* PortalTest::dovecot = nullptr;

// Lists every route on the engine from all four portal handlers. The list is sorted so
// registration order does not matter, which means any added or renamed route must be added to this
// list.
TEST_F(PortalTest, RoutesInOnePlace) {
  std::vector<std::string> routes;
  for (const auto& r : engine.Routes()) routes.push_back(r.Method + " " + r.Pattern);
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes, (std::vector<std::string>{
                        "DELETE /portal/aliases/:id",
                        "DELETE /portal/content-filters/:id",
                        "DELETE /portal/sender-filters/:id",
                        "GET /portal/aliases",
                        "GET /portal/aliases/confirm",
                        "GET /portal/content-filters",
                        "GET /portal/me",
                        "GET /portal/prefs",
                        "GET /portal/quarantine",
                        "GET /portal/quarantine/:id",
                        "GET /portal/quarantine/:id/body",
                        "GET /portal/sender-filters",
                        "POST /portal/aliases",
                        "POST /portal/aliases/confirm",
                        "POST /portal/auth",
                        "POST /portal/content-filters",
                        "POST /portal/logout",
                        "POST /portal/quarantine/:id/discard",
                        "POST /portal/quarantine/:id/release",
                        "POST /portal/sender-filters",
                        "PUT /portal/content-filters/:id",
                        "PUT /portal/prefs",
                        "PUT /portal/sender-filters/:id",
                    }));
}

TEST_F(PortalTest, DovecotPlainSignIn) {
  // alice signs in over plain IMAP on the suite Dovecot.
  addDomain("example.com", {.port = dovecot->IMAPPort()});

  auto res = login("  Alice@Example.COM ", kAlicePassword);
  const std::string token = expectSignedIn(res, kAlice);
  // Audit row layout is actor|action|subject|detail, and a sign-in stores no detail.
  EXPECT_EQ(auditRows(), (std::vector<std::string>{"alice@example.com|portal.login|alice@example.com|<null>"}));

  // The token opens the signed-in routes as cookie and as bearer header.
  auto tok = portalSigner.Verify(token);
  ASSERT_TRUE(tok);
  const std::string me = fmt::format(R"({{"actor":"alice@example.com","expires_at":{}}})", tok->Exp);
  // The same token must work either as the orvane_portal cookie or as a Bearer header, and
  // /portal/me answers with its actor and Exp.
  auto byCookie = serve("GET", "/portal/me", "", {{"Cookie", "orvane_portal=" + token}});
  EXPECT_EQ(byCookie.Status, 200);
  EXPECT_EQ(byCookie.Body, me);
  auto byBearer = serve("GET", "/portal/me", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(byBearer.Status, 200);
  EXPECT_EQ(byBearer.Body, me);

  // A refused password: 401, no cookie, no audit entry.
  auto wrong = login(kAlice, "wrong");
  EXPECT_EQ(wrong.Status, 401);
  EXPECT_EQ(wrong.Body, kInvalidCredentials);
  EXPECT_FALSE(wrong.Header.Has("Set-Cookie"));
  // The single row is still the one from the successful sign-in above.
  EXPECT_EQ(auditRows().size(), 1u);
}

TEST_F(PortalTest, DovecotImplicitTLS) {
  // Both domains use the implicit-TLS port; only example.com skips certificate verification.
  addDomain("example.com", {.port = dovecot->IMAPSPort(), .tls = true, .skipVerify = true});
  addDomain("example.net", {.port = dovecot->IMAPSPort(), .tls = true, .skipVerify = false});

  expectSignedIn(login(kAlice, kAlicePassword), kAlice);
  auto wrong = login(kAlice, "wrong");
  EXPECT_EQ(wrong.Status, 401);
  EXPECT_EQ(wrong.Body, kInvalidCredentials);

  // Dovecot's self-signed certificate is refused once it is checked (the
  // passwd-file has no such user either, but the check comes first).
  auto verified = login("alice@example.net", kAlicePassword);
  // The handshake fails before any LOGIN is sent, so the answer is 502 imap_unreachable, not 401.
  EXPECT_EQ(verified.Status, 502);
  EXPECT_EQ(verified.Body, kIMAPUnreachable);
}

// Calls Login directly, with no engine and no gates, and owns its Dovecot so the test can stop it.
// No audit repository is passed in Deps.
TEST(PortalStopped, StoppedIMAPServerIsUnreachable) {
  orvane::testing::TestDatabase db;
  orvane::testing::Dovecot imap(std::vector<orvane::testing::DovecotUser>{{kAlice, kAlicePassword}});
  auto repo = domains::New(db.Pool());
  domains::Domain d;
  d.Name = "example.com";
  d.Active = d.IMAPAuthEnabled = true;
  d.IMAPHost = "127.0.0.1";
  d.IMAPPort = imap.IMAPPort();
  ASSERT_TRUE(repo->Create(Context::Background(), d));
  session::Signer signer{.Secret = std::string(32, 'p'), .Audience = "portal", .Now = {}, .TTL = session::kPortalTTL};
  PortalSessionHandler h({.Domains = repo, .Signer = &signer});

  http::Request ok("POST", "/portal/auth");
  ok.SetBody(loginBody(kAlice, kAlicePassword));
  // On failure the Dovecot log is printed next to the status.
  EXPECT_EQ(h.Login(ok).Status, 200) << imap.Log();

  // Once the server is stopped the connection fails, and the handler reports 502 rather than
  // refused credentials.
  imap.Stop();
  http::Request down("POST", "/portal/auth");
  down.SetBody(loginBody(kAlice, kAlicePassword));
  auto res = h.Login(down);
  EXPECT_EQ(res.Status, 502);
  EXPECT_EQ(res.Body, kIMAPUnreachable);
}

TEST_F(PortalTest, ScriptedIMAPAnswers) {
  // Each padding line is 49 bytes, so the loop stops at 418 lines or 20482 bytes, just past 20
  // KiB, before the tagged OK.
  const std::string untagged20k = [] {
    std::string s;
    while (s.size() < 20 * 1024) s += "* 1 EXISTS and some padding to fill the line up\r\n";
    return s;
  }();
  struct Case {
    std::string name;
    orvane::testing::ScriptedIMAP::Script script;
    int status;
    // An empty body marks a case that should sign in; the status is then not checked directly,
    // because expectSignedIn checks 200.
    std::string body;  // "" for a successful sign-in
  };
  // A PREAUTH greeting counts as signed in, a BYE greeting or an unknown status word is 502, and a
  // tagged NO or BAD is 401. The long untagged reply is 502 even though it ends in OK.
  const std::vector<Case> cases = {
      {"preauth greeting", {.Greeting = "* PREAUTH hello\r\n"}, 200, ""},
      {"bye greeting", {.Greeting = "* BYE busy\r\n"}, 502, kIMAPUnreachable},
      {"tagged NO", {.Reply = "A001 NO nope\r\n"}, 401, kInvalidCredentials},
      {"tagged NO with code", {.Reply = "A001 NO [AUTHENTICATIONFAILED] nope\r\n"}, 401, kInvalidCredentials},
      {"tagged BAD", {.Reply = "A001 BAD what\r\n"}, 401, kInvalidCredentials},
      {"other status word", {.Reply = "A001 HUH\r\n"}, 502, kIMAPUnreachable},
      {"20 KiB of untagged lines", {.Reply = untagged20k + "A001 OK fine\r\n"}, 502, kIMAPUnreachable},
  };
  // n gives each case its own domain d1, d2 and so on, pointing at that case's peer; the peer is
  // destroyed at the end of each loop pass.
  int64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::ScriptedIMAP imap(c.script);
    const std::string domain = fmt::format("d{}.example.org", ++n);
    addDomain(domain, {.port = imap.Port()});
    auto res = login("user@" + domain, "pw");
    if (c.body.empty()) {
      expectSignedIn(res, "user@" + domain);
    } else {
      EXPECT_EQ(res.Status, c.status);
      EXPECT_EQ(res.Body, c.body);
      EXPECT_FALSE(res.Header.Has("Set-Cookie"));
    }
  }
  // Only the one successful sign-in was audited.
  EXPECT_EQ(auditRows(), (std::vector<std::string>{"user@d1.example.org|portal.login|user@d1.example.org|<null>"}));
}

TEST_F(PortalTest, CredentialsReachTheServerAsTyped) {
  // These tests expect an empty script to accept any LOGIN.
  orvane::testing::ScriptedIMAP imap({});
  addDomain("example.org", {.port = imap.Port()});

  // The address is trimmed of blanks and tabs and lowercased; the password keeps its blanks.
  // Inside the quoted IMAP string, `"` is sent as `\"` and `\` as `\\`, so ` pa"ss\word ` goes out
  // as `" pa\"ss\\word "`, followed by a LOGOUT tagged A002.
  expectSignedIn(login(" \tBob.Smith@EXAMPLE.org  ", R"( pa"ss\word )"), "bob.smith@example.org");
  EXPECT_EQ(imap.Received(), (std::vector<std::string>{
                                 "A001 LOGIN \"bob.smith@example.org\" \" pa\\\"ss\\\\word \"\r\n",
                                 "A002 LOGOUT\r\n",
                             }));

  // Line breaks or NUL in the password never reach any server.
  for (std::string pw : {std::string("pass\nA002 LOGOUT"), std::string("pass\r"), std::string("a\0b", 3)}) {
    auto res = login("bob@example.org", pw);
    EXPECT_EQ(res.Status, 502);
    EXPECT_EQ(res.Body, kIMAPUnreachable);
  }
  EXPECT_EQ(imap.Connections(), 1);
}

TEST_F(PortalTest, AddressesAndDomains) {
  orvane::testing::ScriptedIMAP imap({});
  addDomain("example.org", {.port = imap.Port()});
  addDomain("inactive.org", {.active = false, .port = imap.Port()});
  addDomain("noimap.org", {.imapAuth = false, .port = imap.Port()});
  addDomain("nohost.org", {.host = "", .port = imap.Port()});

  struct Case {
    std::string email;
    int status;
    std::string body;
  };
  // Malformed addresses get 400. Well-formed addresses whose domain is unknown, inactive, has IMAP
  // sign-in off, has an empty host, or matches no stored name all get the same 401 body.
  const std::vector<Case> cases = {
      {"alice@", 400, R"({"error":"invalid email"})"},
      {"@example.org", 400, R"({"error":"invalid email"})"},
      {"alice.example.org", 400, R"({"error":"invalid email"})"},
      {"   ", 400, R"({"error":"invalid email"})"},
      {"alice@example.org@", 400, R"({"error":"invalid email"})"},
      {"alice@unknown.org", 401, kPortalNotAvailable},
      {"alice@inactive.org", 401, kPortalNotAvailable},
      {"alice@noimap.org", 401, kPortalNotAvailable},
      {"alice@nohost.org", 401, kPortalNotAvailable},
      {"alice@exa mple.org", 401, kPortalNotAvailable},
      {"alice@org", 401, kPortalNotAvailable},
  };
  for (const auto& c : cases) {
    auto res = login(c.email, "pw");
    EXPECT_EQ(res.Status, c.status) << c.email;
    EXPECT_EQ(res.Body, c.body) << c.email;
  }
  // None of the rejected addresses opened a connection to the peer.
  EXPECT_EQ(imap.Connections(), 0);

  // The domain is what follows the last "@"; the whole address is the
  // IMAP user.
  expectSignedIn(login("a@b@EXAMPLE.org", "pw"), "a@b@example.org");
  EXPECT_EQ(imap.Received().at(0), "A001 LOGIN \"a@b@example.org\" \"pw\"\r\n");
  EXPECT_TRUE(auditRows().size() == 1);
}

TEST_F(PortalTest, BadBodies) {
  struct Case {
    std::string body;
    std::string want;
  };
  // A missing or empty field fails its 'required' check. When both are missing, the two messages
  // are joined by a newline, Email first.
  const std::vector<Case> cases = {
      {R"({"password":"pw"})",
       R"({"error":"Key: 'portalLoginRequest.Email' Error:Field validation for 'Email' failed on the 'required' tag"})"},
      {R"({"email":"a@example.org","password":""})",
       R"({"error":"Key: 'portalLoginRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag"})"},
      {"{}",
       R"({"error":"Key: 'portalLoginRequest.Email' Error:Field validation for 'Email' failed on the 'required' tag\n)"
       R"(Key: 'portalLoginRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag"})"},
  };
  for (const auto& c : cases) {
    auto res = serve("POST", "/portal/auth", c.body);
    EXPECT_EQ(res.Status, 400);
    EXPECT_EQ(res.Body, c.want);
  }
  // Non-JSON input, a wrong field type and a JSON array are each answered with 400. Only the start
  // of the body is checked, since the rest of the message comes from the parser.
  for (std::string body : {"not json", R"({"email":5,"password":"pw"})", "[]"}) {
    auto res = serve("POST", "/portal/auth", body);
    EXPECT_EQ(res.Status, 400) << body;
    EXPECT_TRUE(res.Body.starts_with(R"({"error":")")) << res.Body;
  }
}

// Secure is set when the request came over TLS or when X-Forwarded-Proto is exactly "https";
// "HTTPS" does not count, so the comparison is case-sensitive.
TEST_F(PortalTest, SecureCookie) {
  orvane::testing::ScriptedIMAP imap({});
  addDomain("example.org", {.port = imap.Port()});
  expectSignedIn(login("u@example.org", "pw", {}, true), "u@example.org", true);
  expectSignedIn(login("u@example.org", "pw", {{"X-Forwarded-Proto", "https"}}), "u@example.org", true);
  expectSignedIn(login("u@example.org", "pw", {{"X-Forwarded-Proto", "HTTPS"}}), "u@example.org", false);
  expectSignedIn(login("u@example.org", "pw", {{"X-Forwarded-Proto", "http"}}), "u@example.org", false);
}

TEST_F(PortalTest, Logout) {
  for (bool tls : {false, true}) {
    // The clearing cookie has Max-Age=0 and carries neither Secure nor SameSite, even over TLS.
    auto res = serve("POST", "/portal/logout", "", {}, tls);
    EXPECT_EQ(res.Status, 200);
    EXPECT_EQ(res.Body, R"({"status":"ok"})");
    EXPECT_EQ(res.Header.Values("Set-Cookie"),
              (std::vector<std::string_view>{"orvane_portal=; Path=/; Max-Age=0; HttpOnly"}));
  }
  // Signing out does not revoke the token itself.
  auto t = portalSigner.Issue(kAlice);
  ASSERT_TRUE(t);
  auto out = serve("POST", "/portal/logout", "", {{"Cookie", "orvane_portal=" + t->Text}});
  EXPECT_EQ(out.Status, 200);
  // The server keeps no list of revoked tokens, so a copy of the token still opens /portal/me
  // after sign-out.
  EXPECT_EQ(serve("GET", "/portal/me", "", {{"Cookie", "orvane_portal=" + t->Text}}).Status, 200);
}

TEST_F(PortalTest, SessionCheck) {
  auto valid = portalSigner.Issue("bob@example.org");
  ASSERT_TRUE(valid);
  // The copy's clock runs three hours behind; with the two-hour lifetime its token expired an hour
  // ago.
  session::Signer past = portalSigner;
  past.Now = [] { return platform::Time::Now().Add(-std::chrono::hours(3)); };
  auto expired = past.Issue("old@example.org");
  ASSERT_TRUE(expired);
  // An administrator token, from its own signer and from one sharing the
  // portal secret (audience mismatch).
  auto admin = adminSigner.Issue("admin@example.com");
  ASSERT_TRUE(admin);
  // Same secret but audience "admin", so only the audience check can reject this token.
  session::Signer sameSecretAdmin = portalSigner;
  sameSecretAdmin.Audience = "admin";
  auto adminSameSecret = sameSecretAdmin.Issue("bob@example.org");
  ASSERT_TRUE(adminSameSecret);

  const std::string bob = fmt::format(R"({{"actor":"bob@example.org","expires_at":{}}})", valid->Claims.Exp);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // kNotAuthenticated or bob
  };
  // A valid bearer wins over a bad, expired or empty cookie, while an expired cookie alone fails.
  // The scheme must be exactly "Bearer" followed by one space. The admin cookie name
  // orvane_session is not read by the portal check.
  const std::vector<Case> cases = {
      {"nothing", {}, kNotAuthenticated},
      {"cookie", {{"Cookie", "orvane_portal=" + valid->Text}}, bob},
      {"bearer", {{"Authorization", "Bearer " + valid->Text}}, bob},
      {"expired cookie, valid bearer",
       {{"Cookie", "orvane_portal=" + expired->Text}, {"Authorization", "Bearer " + valid->Text}}, bob},
      {"invalid cookie, valid bearer",
       {{"Cookie", "orvane_portal=garbage"}, {"Authorization", "Bearer " + valid->Text}}, bob},
      {"empty cookie, valid bearer", {{"Cookie", "orvane_portal="}, {"Authorization", "Bearer " + valid->Text}}, bob},
      {"expired cookie alone", {{"Cookie", "orvane_portal=" + expired->Text}}, kNotAuthenticated},
      {"expired bearer", {{"Authorization", "Bearer " + expired->Text}}, kNotAuthenticated},
      {"lower-case scheme", {{"Authorization", "bearer " + valid->Text}}, kNotAuthenticated},
      {"two blanks", {{"Authorization", "Bearer  " + valid->Text}}, kNotAuthenticated},
      {"admin token as portal cookie", {{"Cookie", "orvane_portal=" + admin->Text}}, kNotAuthenticated},
      {"admin token as bearer", {{"Authorization", "Bearer " + admin->Text}}, kNotAuthenticated},
      {"admin session cookie", {{"Cookie", "orvane_session=" + admin->Text}}, kNotAuthenticated},
      {"admin audience, portal secret", {{"Authorization", "Bearer " + adminSameSecret->Text}}, kNotAuthenticated},
      {"portal token as admin cookie", {{"Cookie", "orvane_session=" + valid->Text}}, kNotAuthenticated},
  };
  for (const auto& c : cases) {
    http::Request req("GET", "/portal/me");
    for (const auto& [k, v] : c.headers) req.Header().Add(k, v);
    auto res = engine.Serve(req);
    // Only the bob cases expect 200; every other case expects 401 with kNotAuthenticated.
    EXPECT_EQ(res.Status, c.want == bob ? 200 : 401) << c.name;
    EXPECT_EQ(res.Body, c.want) << c.name;
  }
}

TEST_F(PortalTest, OnlyAfterSetup) {
  // An empty state means setup is not completed, so the setup gate answers 503 on all three
  // routes, even with a valid cookie and a sign-in body.
  ASSERT_TRUE(store.Save(setup::State{}));
  auto t = portalSigner.Issue(kAlice);
  ASSERT_TRUE(t);
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/portal/auth"}, {"POST", "/portal/logout"}, {"GET", "/portal/me"}}) {
    auto res = serve(method, path, loginBody(kAlice, kAlicePassword), {{"Cookie", "orvane_portal=" + t->Text}});
    EXPECT_EQ(res.Status, 503) << path;
    EXPECT_NE(res.Body.find(R"("error":"setup_required")"), std::string::npos) << res.Body;
  }
}

TEST_F(PortalTest, ThroughTheRealServer) {
  addDomain("example.com", {.port = dovecot->IMAPPort()});
  // LiveServer serves the same engine over a real socket, so cookies and headers go through actual
  // HTTP parsing.
  orvane::testing::LiveServer server(engine);
  server.Start();
  auto call = [&](std::string method, std::string path, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers) {
    http::ClientRequest r;
    r.Method = std::move(method);
    r.URL = server.URL() + path;
    r.Body = std::move(body);
    for (const auto& [k, v] : headers) r.Header.Set(k, v);
    auto res = http::Client().Do(Context::WithTimeout(ctx, 30s), r);
    if (!res) throw std::runtime_error(res.error().Text());
    return *res;
  };
  auto signedIn = call("POST", "/portal/auth", loginBody(kAlice, kAlicePassword), {{"Content-Type", "application/json"}});
  ASSERT_EQ(signedIn.Status, 200) << signedIn.Body;
  // Get returns the first Set-Cookie header; cutting at the first ';' leaves the name=value pair a
  // browser would send back.
  const std::string cookie(signedIn.Header.Get("Set-Cookie"));
  ASSERT_TRUE(cookie.starts_with("orvane_portal=")) << cookie;
  const std::string pair = cookie.substr(0, cookie.find(';'));
  auto me = call("GET", "/portal/me", "", {{"Cookie", pair}});
  EXPECT_EQ(me.Status, 200);
  EXPECT_TRUE(me.Body.starts_with(R"({"actor":"alice@example.com","expires_at":)")) << me.Body;
  auto none = call("GET", "/portal/me", "", {});
  EXPECT_EQ(none.Status, 401);
  EXPECT_EQ(none.Body, kNotAuthenticated);
  // The server is stopped before the fixture tears down the engine it serves.
  server.Stop();
}

}  // namespace
}  // namespace orvane::handlers
