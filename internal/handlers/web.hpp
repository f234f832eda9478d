#pragma once
// GET /, GET /assets/:name, GET /favicon.ico and GET /api/v1/openapi.json:
// the web front end and the API description compiled into the program. They
// answer before first-run setup and without a session (the gates skip "/",
// "/favicon.ico" and "/api/v1/openapi.json" as whole paths and "/assets/" as
// a prefix) and without a database.
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/webassets/webassets.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// Headers of every page and file of the front end.
inline constexpr std::string_view kWebCSP =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'";
inline constexpr std::string_view kWebIndexCacheControl = "no-cache";
inline constexpr std::string_view kWebAssetCacheControl = "public, max-age=31536000, immutable";
// /favicon.ico keeps its name across versions.
inline constexpr std::string_view kWebIconCacheControl = "public, max-age=86400";

class WebHandler {
 public:
  // The files must outlive the handler (the generated table is static).
  // Without an "index.html" among them "/" answers 404 like an unknown path.
  explicit WebHandler(std::span<const webassets::File> files);

  // Adds GET /, GET /assets/:name, GET /favicon.ico and GET
  // /api/v1/openapi.json to g (the root group).
  void Register(http::Group& g);

  // The file with its headers: the gzip form when the request accepts gzip
  // and the file has one; 304 without a body when If-None-Match names the
  // chosen form's ETag.
  http::Response Index(http::Request& req) const;
  // Unknown names get the router's plain-text 404.
  http::Response Asset(http::Request& req) const;
  // The front end's icon (assets/icon-*.svg), for pages that name none
  // (the server-rendered link pages); browsers ask for it by this path.
  http::Response Icon(http::Request& req) const;
  // The OpenAPI description of every route (revalidated by ETag).
  http::Response APIDocument(http::Request& req) const;

 private:
  const webassets::File* index_ = nullptr;
  const webassets::File* icon_ = nullptr;
  const webassets::File* apiDoc_ = nullptr;
  std::unordered_map<std::string_view, const webassets::File*> assets_;  // by name below assets/
};

// Whether an Accept-Encoding header list admits gzip: "gzip" (or "x-gzip")
// with a non-zero q, or else "*" with a non-zero q. Absent means no.
bool acceptsGzip(const std::vector<std::string_view>& acceptEncoding);

// Whether an If-None-Match header list names etag ("*" names any; weak
// tags compare by their opaque part).
bool noneMatchHits(const std::vector<std::string_view>& ifNoneMatch, std::string_view etag);

}  // namespace orvane::handlers
