#pragma once
// The web front end's files compiled into orvane-api (generated at build time
// by cmake/EmbedWeb.cmake from the output of web/build.mjs, sorted by path).
// Only orvane-api and the tests that serve the real files link the table.
#include <span>
#include <string_view>

namespace orvane::webassets {

struct File {
  std::string_view Path;         // "index.html" or "assets/<name>"
  std::string_view ContentType;  // "text/javascript; charset=utf-8", …
  std::string_view Body;         // the bytes, unchanged
  std::string_view ETag;         // quoted, from the SHA-256 of Body
  std::string_view Gzip;         // gzip form of Body; empty when it would not be smaller
  std::string_view GzipETag;     // quoted, from the SHA-256 of Gzip; empty without it
};

std::span<const File> Embedded();

}  // namespace orvane::webassets
