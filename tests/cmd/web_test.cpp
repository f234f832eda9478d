// The web front end from the real orvane-api: without a database and before
// first-run setup, compared byte for byte with the files compiled into it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/platform/http/client.hpp"
#include "internal/webassets/webassets.hpp"
#include "tests/support/apiserver.hpp"

namespace orvane::testing {
namespace {

namespace http = platform::http;

// Sends one plain GET to the running server and returns the whole response, asking for compressed
// encodings only when acceptEncoding is given; a transport failure becomes an exception, so a
// caller never compares against an empty response.
http::ClientResponse get(ApiServer& api, const std::string& path, const std::string& acceptEncoding = "") {
  http::ClientRequest r;
  r.URL = api.URL(path);
  if (!acceptEncoding.empty()) r.Header.Set("Accept-Encoding", acceptEncoding);
  auto res = http::Client({.Timeout = std::chrono::seconds(10)}).Do(Context::Background(), r);
  if (!res) throw std::runtime_error(res.error().Text());
  return *res;
}

TEST(ApiWeb, ServedInReducedModeBeforeSetupWhileTheAPIStaysClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // The server is pointed at a database it cannot reach, with a two-second connect timeout, and
  // must still become ready: the web front end is served in this reduced mode.
  ApiServer api("host=127.0.0.1 port=1 connect_timeout=2");
  ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();

  // Compared byte for byte with the body, so the key order and every character of detail and hint
  // must match exactly.
  const std::string setupRequired =
      R"({"detail":"first-time setup has not been completed — POST /api/v1/setup/complete",)"
      R"("error":"setup_required","hint":"open the UI root URL, the browser will be redirected to /setup"})";
  auto closed = get(api, "/api/v1/domains");
  EXPECT_EQ(closed.Status, 503);
  EXPECT_EQ(closed.Body, setupRequired);
  // The index file is not served under its own name here; the loop below reaches it only at the
  // root.
  EXPECT_EQ(get(api, "/index.html").Status, 503);

  ASSERT_FALSE(webassets::Embedded().empty());
  for (const auto& f : webassets::Embedded()) {
    // Each embedded file is served at its own path, except index.html at the root and openapi.json
    // under the API prefix.
    const std::string path = f.Path == "index.html"     ? "/"
                             : f.Path == "openapi.json" ? "/api/v1/openapi.json"
                                                        : "/" + std::string(f.Path);
    auto plain = get(api, path);
    ASSERT_EQ(plain.Status, 200) << path << ": " << plain.Body;
    // EXPECT_TRUE on == keeps a mismatch from printing whole file bodies into the test log.
    EXPECT_TRUE(plain.Body == f.Body) << path;
    EXPECT_EQ(plain.Header.Get("Content-Type"), f.ContentType) << path;
    EXPECT_EQ(plain.Header.Get("ETag"), f.ETag) << path;
    EXPECT_EQ(plain.Header.Get("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_TRUE(plain.Header.Get("Content-Security-Policy").starts_with("default-src 'self';")) << path;

    // With both gzip and br offered, a file that has a gzip form gets it, and a file without one
    // gets its plain bytes with no Content-Encoding.
    auto packed = get(api, path, "gzip, br");
    ASSERT_EQ(packed.Status, 200) << path;
    if (f.Gzip.empty()) {
      EXPECT_FALSE(packed.Header.Has("Content-Encoding")) << path;
      EXPECT_TRUE(packed.Body == f.Body) << path;
    } else {
      EXPECT_EQ(packed.Header.Get("Content-Encoding"), "gzip") << path;
      // The length is the stored gzip form's size, so those bytes are sent as they are.
      EXPECT_EQ(packed.Header.Get("Content-Length"), std::to_string(f.Gzip.size())) << path;
      EXPECT_TRUE(packed.Body == f.Gzip) << path;
    }
  }
  // An unknown asset gets 404, not the index page.
  EXPECT_EQ(get(api, "/assets/no-such-file.js").Status, 404);

  // After setup the page stays public; the API wants a session.
  auto cookie = api.SetupAndSignIn();
  ASSERT_TRUE(cookie) << cookie.error().Text();
  EXPECT_EQ(get(api, "/").Status, 200);
  // The helper sends no cookie, so after setup the API answers 401 instead of 503.
  EXPECT_EQ(get(api, "/api/v1/domains").Status, 401);
}

}  // namespace
}  // namespace orvane::testing
