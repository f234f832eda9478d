/*
 * Serves the front-end files compiled into the program from an in-memory table, with gzip
 * negotiation and ETag revalidation. The constructor indexes the table once, keeping pointers into
 * the caller's span for the index page, the API document, the icon and a map of assets. Each route
 * finds its file and passes it to serveFile, which picks the plain or gzip form and answers 304
 * when If-None-Match hits. It also adds the shared security and cache headers. eachElement and
 * positiveWeight parse the comma and semicolon header syntax that acceptsGzip and noneMatchHits
 * rely on.
 */
#include "internal/handlers/web.hpp"
#include "internal/platform/text.hpp"

#include <string>

namespace orvane::handlers {

namespace {

constexpr std::string_view kAssetsPrefix = "assets/";

// Calls f(element) for each non-empty element of comma-separated lists.
template <typename F>
void eachElement(const std::vector<std::string_view>& values, F f) {
  // Each header value may itself be a comma list, so every value is split: {"gzip, br", "deflate"}
  // yields gzip, br and deflate, and the empty element in "a,,b" is skipped.
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view el = TrimBlanks(v.substr(0, comma));
      if (!el.empty()) f(el);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

// The weight of "coding;q=…" parameters: false when q is zero or not a
// valid qvalue ("0", "0.5", "1.000"), so a malformed weight never selects
// a coding.
bool positiveWeight(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = TrimBlanks(params.substr(0, semi));
    // Parameters are taken one at a time, and those not named q are skipped.
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos || !EqualFoldASCII(TrimBlanks(p.substr(0, eq)), "q")) continue;
    std::string_view q = TrimBlanks(p.substr(eq + 1));
    // A qvalue must start with 0 or 1; anything else, such as "q=2" or "q=.5", refuses the coding.
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
    bool nonZero = q[0] == '1';
    if (q.size() > 1) {
      // The size limit allows three decimals: "0.125" passes, "0.1255" is refused.
      if (q[1] != '.' || q.size() > 5) return false;
      for (char c : q.substr(2)) {
        // After a leading 1 only zeros may follow, so "1.000" passes and "1.5" is refused. After a
        // leading 0, any non-zero digit makes the weight positive, e.g. "0.001".
        if (c < '0' || c > '9' || (q[0] == '1' && c != '0')) return false;
        nonZero = nonZero || c != '0';
      }
    }
    return nonZero;
  }
  // Reached when no parameter is q: "gzip;level=9" still counts as acceptable.
  return true;  // no q: weight 1
}

}  // namespace

bool acceptsGzip(const std::vector<std::string_view>& acceptEncoding) {
  bool gzipListed = false, gzipRefused = false, star = false, starRefused = false;
  eachElement(acceptEncoding, [&](std::string_view el) {
    size_t semi = el.find(';');
    std::string_view coding = TrimBlanks(el.substr(0, semi));
    // An element without parameters has weight 1.
    bool ok = semi == std::string_view::npos || positiveWeight(el.substr(semi + 1));
    if (EqualFoldASCII(coding, "gzip") || EqualFoldASCII(coding, "x-gzip")) {
      gzipListed = true;
      gzipRefused = gzipRefused || !ok;
    } else if (coding == "*") {
      star = true;
      starRefused = starRefused || !ok;
    }
  });
  // An explicit gzip entry overrides "*": "gzip;q=0, *" refuses gzip. A single refused gzip entry
  // also beats an accepted one: "gzip, gzip;q=0" gives false.
  if (gzipListed) return !gzipRefused;
  return star && !starRefused;
}

bool noneMatchHits(const std::vector<std::string_view>& ifNoneMatch, std::string_view etag) {
  bool hit = false;
  eachElement(ifNoneMatch, [&](std::string_view el) {
    if (el == "*") hit = true;
    // Only the request's W/ prefix is removed, so W/"abc" matches a stored "abc".
    if (el.starts_with("W/")) el.remove_prefix(2);
    if (el == etag) hit = true;
  });
  return hit;
}

namespace {

http::Response serveFile(const http::Request& req, const webassets::File& f, std::string_view cacheControl) {
  // The ETag follows the chosen form, so a cached plain body is never validated against the gzip
  // form's tag.
  const bool gzip = !f.Gzip.empty() && acceptsGzip(req.Header().Values("Accept-Encoding"));
  const std::string_view etag = gzip ? f.GzipETag : f.ETag;
  http::Response r;
  if (noneMatchHits(req.Header().Values("If-None-Match"), etag)) {
    // A 304 carries no body or Content-Type, but still gets ETag, Cache-Control and the security
    // headers set below.
    r.Status = 304;
  } else {
    r.Status = 200;
    r.Header.Set("Content-Type", f.ContentType);
    if (gzip) r.Header.Set("Content-Encoding", "gzip");
    r.Body = std::string(gzip ? f.Gzip : f.Body);
  }
  r.Header.Set("ETag", etag);
  r.Header.Set("Cache-Control", cacheControl);
  // Vary is set whenever a gzip form exists, even if this answer is plain, so caches keep the two
  // forms apart.
  if (!f.Gzip.empty()) r.Header.Set("Vary", "Accept-Encoding");
  r.Header.Set("Content-Security-Policy", kWebCSP);
  r.Header.Set("X-Content-Type-Options", "nosniff");
  r.Header.Set("Referrer-Policy", "no-referrer");
  return r;
}

// The router's answer to an unknown path.
http::Response notFound() { return http::Response::Text(404, "404 page not found"); }

}  // namespace

WebHandler::WebHandler(std::span<const webassets::File> files) {
  for (const auto& f : files) {
    if (f.Path == "index.html") {
      // For index.html and openapi.json, a later entry of the same path replaces the earlier
      // pointer. emplace below keeps the first asset of a repeated name.
      index_ = &f;
    } else if (f.Path == "openapi.json") {
      apiDoc_ = &f;
    } else if (f.Path.starts_with(kAssetsPrefix)) {
      const std::string_view name = f.Path.substr(kAssetsPrefix.size());
      assets_.emplace(name, &f);
      // With several icon-*.svg assets, the last in table order becomes the icon. Each stays
      // reachable under /assets/ too.
      if (name.starts_with("icon-") && name.ends_with(".svg")) icon_ = &f;
    }
  }
}

void WebHandler::Register(http::Group& g) {
  // Compiled-in files, and paths both gates let through without reading
  // anything: served on the I/O thread.
  const http::RouteOptions inMemory{.Inline = true};
  g.GET("/", [this](http::Request& req) { return Index(req); }, inMemory);
  g.GET("/assets/:name", [this](http::Request& req) { return Asset(req); }, inMemory);
  g.GET("/favicon.ico", [this](http::Request& req) { return Icon(req); }, inMemory);
  g.GET("/api/v1/openapi.json", [this](http::Request& req) { return APIDocument(req); }, inMemory);
}

http::Response WebHandler::Index(http::Request& req) const {
  if (index_ == nullptr) return notFound();
  return serveFile(req, *index_, kWebIndexCacheControl);
}

http::Response WebHandler::Asset(http::Request& req) const {
  auto it = assets_.find(req.Param("name"));
  if (it == assets_.end()) return notFound();
  return serveFile(req, *it->second, kWebAssetCacheControl);
}

http::Response WebHandler::Icon(http::Request& req) const {
  if (icon_ == nullptr) return notFound();
  return serveFile(req, *icon_, kWebIconCacheControl);
}

http::Response WebHandler::APIDocument(http::Request& req) const {
  if (apiDoc_ == nullptr) return notFound();
  // Shares the index's no-cache policy, so every load revalidates by ETag instead of keeping a
  // stale description.
  return serveFile(req, *apiDoc_, kWebIndexCacheControl);
}

}  // namespace orvane::handlers
