/*
 * Parses path ids with std::from_chars and offers the result in three forms: positive only, any
 * integer, or a success flag. All three share the same 400 invalid-id answer.
 */
#include "internal/handlers/ids.hpp"

#include <charconv>

namespace orvane::handlers {

std::optional<int64_t> parseInt64(std::string_view s) {
  // from_chars does not accept a leading '+', so it is stripped here. The check after it stops a
  // following '-' from being read as a negative number.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;  // "+-1"
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Both overflow and trailing text fail. For example "12a" stops at 'a', and
  // "9223372036854775808" is out of range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

http::Response invalidID() { return http::ErrorJSON(400, "invalid id"); }

std::expected<int64_t, http::Response> parseID(const http::Request& req) {
  auto v = parseInt64(req.Param("id"));
  // "0" and "-5" get the same 400 as "abc".
  if (!v || *v <= 0) return std::unexpected(invalidID());
  return *v;
}

std::expected<int64_t, http::Response> parseIDParam(const http::Request& req) {
  auto v = parseInt64(req.Param("id"));
  if (!v) return std::unexpected(invalidID());
  return *v;
}

bool parsePortalID(const http::Request& req, int64_t& id) {
  auto v = parseInt64(req.Param("id"));
  // On failure, id is left as the caller set it.
  if (!v) return false;
  id = *v;
  return true;
}

}  // namespace orvane::handlers
