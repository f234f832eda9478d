// The web front end's routes wired as orvane-api wires them (behind the real
// first-run and authentication gates) over the files compiled into the
// program. Names and bytes come from the embedded table, never from here.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <zlib.h>

#include <cctype>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handlers/web.hpp"
#include "internal/platform/crypto/crypto.hpp"
#include "internal/webassets/webassets.hpp"
#include "tests/handlers/identity_env.hpp"
#include "tests/support/paths.hpp"

namespace orvane::handlers {
namespace {

using testenv::kNotAuthenticated;
using testenv::kSetupRequired;

// Throws rather than returning null, so each test that needs the index fails loudly if it is
// missing.
const webassets::File& indexFile() {
  for (const auto& f : webassets::Embedded())
    if (f.Path == "index.html") return f;
  throw std::runtime_error("no index.html in the embedded table");
}

// Returns pointers into the table returned by Embedded, for entries below assets/, in table order.
std::vector<const webassets::File*> assetFiles() {
  std::vector<const webassets::File*> out;
  for (const auto& f : webassets::Embedded())
    if (f.Path.starts_with("assets/")) out.push_back(&f);
  return out;
}

// The URL path a file is served at.
std::string urlOf(const webassets::File& f) {
  // index.html is served at "/" and openapi.json below /api/v1. Any other entry is served at its
  // own path, e.g. "assets/app.js" at "/assets/app.js".
  if (f.Path == "index.html") return "/";
  if (f.Path == "openapi.json") return "/api/v1/openapi.json";
  return "/" + std::string(f.Path);
}

std::string gunzip(std::string_view in) {
  z_stream z{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  char buf[16384];
  // zlib's next_in is not const, but inflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Output goes through a 16 KiB buffer and is appended after each inflate until inflate stops
  // returning Z_OK. Only Z_STREAM_END counts as success, so truncated input throws.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("not a complete gzip stream");
  return out;
}

// The gates and the web routes as orvane-api registers them, plus one
// administrator route standing for everything the gates must keep closed.
struct WebEnv {
  testing::TempDir dir;
  setup::Store store{dir / "var/lib/orvane"};
  session::Signer signer;
  http::Engine engine;
  SetupHandler setupHandler{store};
  WebHandler web{webassets::Embedded()};

  // Middleware is added in orvane-api's order: panic recovery, then the setup gate, then
  // authentication, each with the shared skip lists. The signer gets a fixed secret so that tokens
  // issued by a test pass the auth check. /api/v1/domains is the route the gates must keep closed.
  WebEnv() {
    signer.Secret = std::string(32, 's');
    signer.Audience = "admin";
    signer.TTL = session::kAdminTTL;
    engine.Use(http::PanicRecovery());
    engine.Use(setupHandler.SetupGate(kSetupGateSkipPrefixes, kSkipExactPaths));
    engine.Use(AuthRequired({.Signer = &signer, .SkipPrefixes = kAuthSkipPrefixes, .SkipExact = kSkipExactPaths}));
    auto root = engine.Root();
    web.Register(root);
    engine.Sub("/api/v1").GET("/domains", testenv::echoActor);
  }

  // Saving a completed state opens the setup gate. The password hash is never checked, since no
  // test logs in.
  void completeSetup() {
    setup::State st;
    st.AdminEmail = testenv::kAdmin;
    st.AdminPasswordHash = "$2b$12$notusedhere";
    st.FQDN = "mail.example.com";
    st.Completed = true;
    st.CompletedAt = platform::Time::Now();
    ASSERT_TRUE(store.Save(st));
  }

  http::Response get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req("GET", std::move(target));
    // Add keeps repeated names as separate fields, which the two-field Accept-Encoding case needs.
    for (const auto& [k, v] : headers) req.Header().Add(k, v);
    return engine.Serve(req);
  }
};

// Each "/assets/ reference in index.html must name a table entry. For every entry the ETag is the
// first 16 hex digits of the body's SHA-256, in quotes. A gzip form, when present, is smaller,
// inflates back to the body, and has its own tag made the same way.
TEST(WebFiles, TableHoldsTheIndexTheAssetsItNamesAndTrueGzipForms) {
  const auto& index = indexFile();
  const std::string html(index.Body);
  std::vector<std::string> named;
  for (size_t at = html.find("\"/assets/"); at != std::string::npos; at = html.find("\"/assets/", at + 1))
    named.push_back(html.substr(at + 9, html.find('"', at + 1) - at - 9));
  ASSERT_FALSE(named.empty()) << html;
  for (const auto& name : named) {
    bool found = false;
    for (const auto* f : assetFiles()) found = found || f->Path == "assets/" + name;
    EXPECT_TRUE(found) << "index.html names /assets/" << name << ", which is not in the table";
  }

  for (const auto& f : webassets::Embedded()) {
    EXPECT_EQ(f.ETag, "\"" + platform::crypto::SHA256Hex(f.Body).substr(0, 16) + "\"") << f.Path;
    if (f.Gzip.empty()) {
      EXPECT_TRUE(f.GzipETag.empty()) << f.Path;
      continue;
    }
    EXPECT_LT(f.Gzip.size(), f.Body.size()) << f.Path;
    EXPECT_EQ(gunzip(f.Gzip), f.Body) << f.Path;
    EXPECT_EQ(f.GzipETag, "\"" + platform::crypto::SHA256Hex(f.Gzip).substr(0, 16) + "\"") << f.Path;
  }
}

TEST(Web, ServesEveryFileWithItsHeaders) {
  WebEnv env;
  const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  };
  ASSERT_GE(webassets::Embedded().size(), 2u);
  for (const auto& f : webassets::Embedded()) {
    const std::string url = urlOf(f);
    auto r = env.get(url);
    ASSERT_EQ(r.Status, 200) << url << ": " << r.Body;
    EXPECT_TRUE(r.Body == f.Body) << url;
    std::string_view want;
    for (const auto& [ext, type] : types)
      if (f.Path.ends_with(ext)) want = type;
    EXPECT_FALSE(want.empty()) << url << " has no known extension";
    EXPECT_EQ(r.Header.Get("Content-Type"), want) << url;
    // Assets are cached for a year as immutable, while the index and the other files are
    // revalidated each time.
    EXPECT_EQ(r.Header.Get("Cache-Control"),
              url.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache")
        << url;
    EXPECT_EQ(r.Header.Get("ETag"), f.ETag) << url;
    EXPECT_EQ(r.Header.Get("Content-Security-Policy"),
              "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'")
        << url;
    EXPECT_EQ(r.Header.Get("X-Content-Type-Options"), "nosniff") << url;
    EXPECT_EQ(r.Header.Get("Referrer-Policy"), "no-referrer") << url;
    EXPECT_FALSE(r.Header.Has("Content-Encoding")) << url;
    // Vary appears only when the file has a gzip form, since only then does the answer depend on
    // that header.
    EXPECT_EQ(r.Header.Get("Vary"), f.Gzip.empty() ? "" : "Accept-Encoding") << url;
  }
}

TEST(Web, GzipFormFollowsAcceptEncoding) {
  WebEnv env;
  const webassets::File* withGzip = nullptr;
  const webassets::File* withoutGzip = nullptr;
  // Keeps the last file of each kind.
  for (const auto& f : webassets::Embedded()) (f.Gzip.empty() ? withoutGzip : withGzip) = &f;
  ASSERT_NE(withGzip, nullptr) << "the build writes a gzip form of at least the script";

  struct Case {
    std::vector<std::string> acceptEncoding;  // one entry per header field
    bool gzip;
  };
  // The gzip form is chosen when gzip, x-gzip or * is accepted with a positive weight,
  // case-insensitively and across several fields. A weight of zero in any spelling refuses it, an
  // explicit gzip entry overrides *, and a weight above 1 or an empty weight turns the entry down.
  const Case cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"gzip, deflate, br"}, true},
      {{"GZip;Q=0.5"}, true},
      {{"x-gzip"}, true},
      {{"br", "gzip"}, true},  // two fields
      {{"*"}, true},
      {{"gzip;q=0.001"}, true},
      {{"identity"}, false},
      {{"deflate, br"}, false},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000, br"}, false},
      {{"*, gzip;q=0"}, false},  // named beats *
      {{"*;q=0"}, false},
      {{"gzip;q=1.5"}, false},  // not a weight
      {{"gzip;q="}, false},
      {{"gzipx"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    std::string shown;
    for (const auto& v : c.acceptEncoding) {
      h.emplace_back("Accept-Encoding", v);
      shown += "[" + v + "]";
    }
    auto r = env.get(urlOf(*withGzip), h);
    ASSERT_EQ(r.Status, 200) << shown;
    EXPECT_EQ(r.Header.Get("Vary"), "Accept-Encoding") << shown;
    if (c.gzip) {
      EXPECT_EQ(r.Header.Get("Content-Encoding"), "gzip") << shown;
      EXPECT_TRUE(r.Body == withGzip->Gzip) << shown;
      EXPECT_EQ(r.Header.Get("ETag"), withGzip->GzipETag) << shown;
    } else {
      EXPECT_FALSE(r.Header.Has("Content-Encoding")) << shown;
      EXPECT_TRUE(r.Body == withGzip->Body) << shown;
      EXPECT_EQ(r.Header.Get("ETag"), withGzip->ETag) << shown;
    }
    // Content-Type stays that of the file for both forms.
    EXPECT_EQ(r.Header.Get("Content-Type"), withGzip->ContentType) << shown;
  }
  if (withoutGzip != nullptr) {  // a file whose gzip form would be larger
    auto r = env.get(urlOf(*withoutGzip), {{"Accept-Encoding", "gzip"}});
    EXPECT_FALSE(r.Header.Has("Content-Encoding"));
    EXPECT_TRUE(r.Body == withoutGzip->Body);
  }
}

TEST(Web, IfNoneMatchOfTheChosenFormAnswers304) {
  WebEnv env;
  const auto& f = indexFile();
  // The gzip cases below need index.html to have a gzip form.
  ASSERT_FALSE(f.Gzip.empty());
  const std::string etag(f.ETag), gzEtag(f.GzipETag);
  struct Case {
    std::string ifNoneMatch, acceptEncoding;
    int status;
  };
  // A match is checked against the tag of the form that would be sent. List members, the W/ weak
  // prefix and * all match; a tag of the right shape that no form has does not, and neither does
  // an unquoted tag.
  const Case cases[] = {
      {etag, "", 304},
      {"\"0000000000000000\", " + etag, "", 304},
      {"W/" + etag, "", 304},
      {"*", "", 304},
      {gzEtag, "gzip", 304},
      {gzEtag, "", 200},  // the client holds the other form
      {etag, "gzip", 200},
      {"\"0000000000000000\"", "", 200},
      {etag.substr(1, etag.size() - 2), "", 200},  // unquoted is another tag
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h = {{"If-None-Match", c.ifNoneMatch}};
    if (!c.acceptEncoding.empty()) h.emplace_back("Accept-Encoding", c.acceptEncoding);
    auto r = env.get("/", h);
    EXPECT_EQ(r.Status, c.status) << c.ifNoneMatch << " / " << c.acceptEncoding;
    EXPECT_EQ(r.Header.Get("Cache-Control"), "no-cache");
    // The ETag sent is that of the chosen form, on 200 and 304 alike.
    EXPECT_EQ(r.Header.Get("ETag"), c.acceptEncoding.empty() ? etag : gzEtag);
    if (c.status == 304) {
      EXPECT_TRUE(r.Body.empty());
      EXPECT_EQ(r.Header.Get("Vary"), "Accept-Encoding");
    }
  }
  // An asset the same way.
  auto assets = assetFiles();
  ASSERT_FALSE(assets.empty());
  // An asset with a matching tag also gets 304, and keeps its year-long immutable caching.
  auto r = env.get(urlOf(*assets[0]), {{"If-None-Match", std::string(assets[0]->ETag)}});
  EXPECT_EQ(r.Status, 304);
  EXPECT_EQ(r.Header.Get("Cache-Control"), "public, max-age=31536000, immutable");
}

// Before setup and without a session the front end's two routes answer, and
// nothing else is opened by that: "/" is skipped as a whole path only.
TEST(Web, OpenBeforeSetupAndWithoutSessionAndNothingElse) {
  WebEnv env;
  auto assets = assetFiles();
  ASSERT_FALSE(assets.empty());
  const std::string asset = urlOf(*assets[0]);
  struct Case {
    std::string path;
    int status;
    std::string body;  // "" when only the status matters
  };
  // Before setup only the exact web paths pass the setup gate. Near misses, with an extra
  // character, a doubled slash or a missing one, get the gate's 503. Below /assets/, the route
  // itself answers 404 even before setup, and so does an encoded climb out of the directory.
  const std::vector<Case> beforeSetup = {
      {"/", 200, ""},
      {"/?next=%2F", 200, ""},
      {asset, 200, ""},
      {"/favicon.ico", 200, ""},
      {"/favicon.ico/x", 503, kSetupRequired},
      {"/api/v1/openapi.json", 200, ""},
      {"/api/v1/openapi.jsonx", 503, kSetupRequired},
      {"/api/v1/domains", 503, kSetupRequired},
      {"/index.html", 503, kSetupRequired},
      {"//", 503, kSetupRequired},
      {"/x", 503, kSetupRequired},
      {"/assets", 503, kSetupRequired},
      {"/assetsX/a.js", 503, kSetupRequired},
      // Below /assets/ only the route's own names exist.
      {"/assets/no-such-file.js", 404, "404 page not found"},
      {"/assets/", 404, "404 page not found"},
      {"/assets/a/b.js", 404, "404 page not found"},
      {"/assets/..%2F..%2Fapi/v1/domains", 404, "404 page not found"},
  };
  for (const auto& c : beforeSetup) {
    auto r = env.get(c.path);
    EXPECT_EQ(r.Status, c.status) << "before setup: " << c.path << ": " << r.Body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.Body, c.body) << c.path;
    }
  }

  // After setup the same near misses meet the auth gate's 401, while the web paths stay open
  // without a session.
  env.completeSetup();
  const std::vector<Case> noSession = {
      {"/", 200, ""},
      {asset, 200, ""},
      {"/favicon.ico", 200, ""},
      {"/api/v1/openapi.json", 200, ""},
      {"/api/v1/domains", 401, kNotAuthenticated},
      {"/index.html", 401, kNotAuthenticated},
      {"//", 401, kNotAuthenticated},
      {"/assets", 401, kNotAuthenticated},
      {"/assets/no-such-file.js", 404, "404 page not found"},
  };
  for (const auto& c : noSession) {
    auto r = env.get(c.path);
    EXPECT_EQ(r.Status, c.status) << "after setup: " << c.path << ": " << r.Body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.Body, c.body) << c.path;
    }
  }
}

// An unknown asset name gets exactly the router's answer to an unknown path.
TEST(Web, UnknownAssetIsTheRoutersNotFound) {
  WebEnv env;
  env.completeSetup();
  // A session is needed, or /no/such/path would get the auth gate's 401 instead of the router's
  // 404.
  auto tok = env.signer.Issue(testenv::kAdmin);
  ASSERT_TRUE(tok);
  const std::vector<std::pair<std::string, std::string>> session = {{"Cookie", "orvane_session=" + tok->Text}};
  auto router = env.get("/no/such/path", session);
  ASSERT_EQ(router.Status, 404);
  auto assets = assetFiles();
  ASSERT_FALSE(assets.empty());
  // substr(7) drops "assets/". Upper-casing a real name checks that the lookup is case-sensitive.
  std::string upper(assets[0]->Path.substr(7));
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // index.html is in the table, but not below assets/, so it must not be served there.
  for (const std::string& name : {std::string("no-such-file.js"), std::string("index.html"), upper}) {
    auto r = env.get("/assets/" + name, session);
    EXPECT_EQ(r.Status, 404) << name;
    EXPECT_EQ(r.Body, router.Body) << name;
    EXPECT_EQ(r.Header.Fields(), router.Header.Fields()) << name;
  }
}

// Browsers ask for /favicon.ico on pages that name no icon (the link pages
// of digest and alias mails): it is the front end's SVG icon.
TEST(Web, FaviconIsTheFrontEndsIcon) {
  WebEnv env;
  const webassets::File* icon = nullptr;
  // If several icons match, the last one in the table is the one expected.
  for (const auto& f : webassets::Embedded())
    if (f.Path.starts_with("assets/icon-") && f.Path.ends_with(".svg")) icon = &f;
  ASSERT_NE(icon, nullptr);
  auto r = env.get("/favicon.ico");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_TRUE(r.Body == icon->Body);
  EXPECT_EQ(r.Header.Get("Content-Type"), "image/svg+xml");
  // 86400 s is one day, much shorter than the immutable caching of /assets/.
  EXPECT_EQ(r.Header.Get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(r.Header.Get("X-Content-Type-Options"), "nosniff");
}

// The API description served is docs/openapi.json as it is in the source.
TEST(Web, APIDescriptionIsTheDocumentOfTheSource) {
  WebEnv env;
  // The file is read in binary mode from the source tree, so the served body is compared byte for
  // byte.
  std::ifstream in(testing::SourceDir() + "/docs/openapi.json", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto r = env.get("/api/v1/openapi.json");
  ASSERT_EQ(r.Status, 200);
  EXPECT_TRUE(r.Body == want) << "served " << r.Body.size() << " bytes, the source has " << want.size();
  EXPECT_EQ(r.Header.Get("Content-Type"), "application/json");
}

// Without the files the routes still exist and answer 404.
TEST(Web, WithoutFilesTheRoutesAnswer404) {
  // With an empty table every route still matches, and each answers with the router's plain 404.
  WebHandler web{std::span<const webassets::File>{}};
  http::Engine engine;
  auto root = engine.Root();
  web.Register(root);
  for (const char* path : {"/", "/assets/app.js", "/favicon.ico", "/api/v1/openapi.json"}) {
    http::Request req("GET", path);
    auto r = engine.Serve(req);
    EXPECT_EQ(r.Status, 404) << path;
    EXPECT_EQ(r.Body, "404 page not found") << path;
  }
}

}  // namespace
}  // namespace orvane::handlers
