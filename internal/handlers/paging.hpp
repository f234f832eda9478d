#pragma once
// Query parameters shared by the administrator lists that page newest first:
// the opaque "before" cursor and the "since"/"until" time bounds. A cursor is
// base64url (no padding) of "<list letter>|<microseconds since 1970>|<id>";
// only the exact text this code writes is read back, so a cursor of another
// list, a changed digit or extra bytes are refused.
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/database/keyset.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/timefmt/time.hpp"

namespace orvane::handlers {

namespace http = platform::http;

// The longest text taken for a search value ("q", "actor", "action").
inline constexpr size_t kMaxSearchText = 256;

// The letters that tie a cursor to its list.
inline constexpr char kQuarantineCursor = 'q';
inline constexpr char kDMARCCursor = 'd';
inline constexpr char kAuditCursor = 'a';

std::string encodeCursor(char list, const database::Keyset& at);
// nullopt unless text is exactly what encodeCursor(list, ...) writes.
std::optional<database::Keyset> decodeCursor(char list, std::string_view text);

// Whether the request names any of the given query parameters (empty
// values included): the lists answer their paged form then.
bool hasAnyQuery(const http::Request& req, std::initializer_list<std::string_view> keys);

// "before": absent or empty is the first page; else 400 {"error": "invalid
// before: not a cursor of this list"}.
std::expected<std::optional<database::Keyset>, http::Response> beforeParam(const http::Request& req, char list);
// An RFC 3339 time; absent or empty is no bound; else 400 {"error":
// "invalid <key>: not an RFC 3339 time"}.
std::expected<std::optional<platform::Time>, http::Response> timeParam(const http::Request& req, std::string_view key);
// Text matched against stored text: at most kMaxSearchText bytes of valid
// UTF-8 without control characters; else 400 {"error": "invalid <key>: ..."}.
std::expected<std::string, http::Response> textParam(const http::Request& req, std::string_view key);

}  // namespace orvane::handlers
