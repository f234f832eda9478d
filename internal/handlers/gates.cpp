/*
 * Builds the two middlewares that guard the main listener and the helpers they share. SetupGate
 * loads the setup state for every request off its skip lists, and lets such a request through only
 * once setup is completed. AuthRequired reads and checks the session token and stores it on the
 * request under kTokenKey, where tokenFromContext finds it. It refuses with 401 a request off its
 * skip lists that has no valid token. Both compare the path with prefix lists through hasAnyPrefix
 * and with whole paths through isAnyOf.
 */
#include "internal/handlers/gates.hpp"

#include "internal/handlers/sessions.hpp"

#include <any>
#include <utility>

#include "internal/handlers/actor.hpp"
#include "internal/platform/json/object.hpp"

namespace orvane::handlers {

namespace json = platform::json;

// The local mail-queue and journal views are not on these lists: they show
// mail addresses, so they need the administrator session like every other
// view. Peers read them through the mTLS agent listener; the fan-out
// without peer certificates carries no session and is refused here.
const std::vector<std::string> kSetupGateSkipPrefixes = {
    "/api/v1/setup/",
    "/api/v1/cluster/register",
    "/api/v1/cluster/issue-cert",
    "/api/v1/cluster/replication",
    "/api/v1/cluster/ca",
    "/healthz",
    "/assets/",
};

// Holds every prefix of kSetupGateSkipPrefixes, plus the authentication routes and the portal.
const std::vector<std::string> kAuthSkipPrefixes = {
    "/api/v1/auth/",
    "/api/v1/setup/",
    "/api/v1/cluster/register",
    "/api/v1/cluster/issue-cert",
    "/api/v1/cluster/replication",
    "/api/v1/cluster/ca",
    "/healthz",
    "/portal/",
    "/assets/",
};

const std::vector<std::string> kSkipExactPaths = {"/", "/favicon.ico", "/api/v1/openapi.json"};

bool hasAnyPrefix(std::string_view path, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

bool isAnyOf(std::string_view path, const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (path == p) return true;
  return false;
}

http::Middleware SetupGate(setup::Store store, std::vector<std::string> skipPrefixes,
                           std::vector<std::string> skipExact) {
  return [store = std::move(store), skip = std::move(skipPrefixes), exact = std::move(skipExact)](
             http::Request& req, const http::Handler& next) {
    // Skipped paths pass without loading the setup state, so they keep working even when the state
    // file cannot be read.
    if (hasAnyPrefix(req.Path(), skip) || isAnyOf(req.Path(), exact)) return next(req);
    auto st = store.Load();
    if (!st) return http::ErrorJSON(500, st.error().Text());
    // Once setup is completed every request passes, but the store is still loaded each time.
    if (st->Completed) return next(req);
    return http::Response::JSON(
        503, json::Object{
                 {"detail", "first-time setup has not been completed — POST /api/v1/setup/complete"},
                 {"error", "setup_required"},
                 {"hint", "open the UI root URL, the browser will be redirected to /setup"},
             }.Encode());
  };
}

std::optional<session::Token> readToken(const http::Request& req, const session::Signer* signer) {
  return readSessionToken(req, signer, kSessionCookie);
}

const session::Token* tokenFromContext(const http::Request& req) {
  const std::any* v = req.Get(kTokenKey);
  // any_cast on a pointer yields null when the stored value is not a session::Token, so a value of
  // the wrong type reads the same as no token.
  return v == nullptr ? nullptr : std::any_cast<session::Token>(v);
}

http::Middleware AuthRequired(AuthRequiredOptions opts) {
  return [opts = std::move(opts)](http::Request& req, const http::Handler& next) {
    auto tok = readToken(req, opts.Signer);
    // The token is stored on skipped paths too, so their handlers can still see who is signed in.
    if (tok) req.Set(kTokenKey, std::move(*tok));
    // The token is checked first; the skip lists only matter for a request without a valid token.
    if (tok || hasAnyPrefix(req.Path(), opts.SkipPrefixes) || isAnyOf(req.Path(), opts.SkipExact))
      return next(req);
    return http::ErrorJSON(401, "not_authenticated");
  };
}

}  // namespace orvane::handlers
