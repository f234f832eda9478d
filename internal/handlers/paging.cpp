/*
 * Builds and reads the opaque paging cursors, and checks the query parameters that the
 * newest-first lists share. A cursor is written from a keyset. It is read back only if re-encoding
 * the decoded keyset gives the identical text, so decoding is strict by round trip rather than by
 * parsing rules. The parameter helpers return the parsed value, nullopt when the parameter is
 * absent or empty, or a ready 400 response.
 */
#include "internal/handlers/paging.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "internal/platform/crypto/crypto.hpp"
#include "internal/platform/text.hpp"

namespace orvane::handlers {

namespace crypto = platform::crypto;

namespace {

// Longer texts are refused before decoding; a real cursor is about 40.
constexpr size_t kMaxCursorText = 64;

// Microseconds, as PostgreSQL keeps time stamps; within what Time holds.
constexpr int64_t kMaxMicros = std::numeric_limits<int64_t>::max() / 1000;

// Parses the whole string as a decimal. from_chars must consume every byte and the value must fit
// in int64, so empty text, a "+" sign or trailing bytes all give nullopt.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool validText(std::string_view s) {
  // Steps through the text one UTF-8 sequence at a time; a zero length from DecodeUTF8 marks an
  // invalid sequence. Empty text counts as valid.
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return !HasControl(s);
}

}  // namespace

std::string encodeCursor(char list, const database::Keyset& at) {
  // Nanoseconds are cut to whole microseconds, truncating toward zero, so a finer time does not
  // round-trip exactly.
  const int64_t micros = at.At.UnixNanos() / 1000;
  std::string raw;
  raw += list;
  raw += '|';
  raw += std::to_string(micros);
  raw += '|';
  raw += std::to_string(at.ID);
  return crypto::Base64Encode(raw, crypto::Alphabet::URL, crypto::Padding::Without);
}

std::optional<database::Keyset> decodeCursor(char list, std::string_view text) {
  if (text.empty() || text.size() > kMaxCursorText) return std::nullopt;
  auto raw = crypto::Base64Decode(text, crypto::Alphabet::URL, crypto::Padding::Without);
  if (!raw || raw->size() < 2 || (*raw)[0] != list || (*raw)[1] != '|') return std::nullopt;
  std::string_view rest = std::string_view(*raw).substr(2);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto micros = decimal(rest.substr(0, bar));
  auto id = decimal(rest.substr(bar + 1));
  // Ids below 1 are refused. The micros bound keeps micros * 1000 within int64 on the next line.
  if (!micros || !id || *id < 1 || *micros > kMaxMicros || *micros < -kMaxMicros) return std::nullopt;
  // For example, raw "q|01500000|42" gives 1500000 and 42 here. It re-encodes as "q|1500000|42",
  // so the text is refused just below.
  database::Keyset at{.At = platform::Time::Unix(0, *micros * 1000), .ID = *id};
  // Only the canonical text: no leading zeros, "+" signs, line breaks or
  // unused bits that the decoder would let through.
  if (encodeCursor(list, at) != text) return std::nullopt;
  return at;
}

bool hasAnyQuery(const http::Request& req, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (req.HasQuery(k)) return true;
  }
  return false;
}

std::expected<std::optional<database::Keyset>, http::Response> beforeParam(const http::Request& req, char list) {
  std::string v = req.Query("before");
  if (v.empty()) return std::nullopt;
  auto at = decodeCursor(list, v);
  if (!at) return std::unexpected(http::ErrorJSON(400, "invalid before: not a cursor of this list"));
  return at;
}

std::expected<std::optional<platform::Time>, http::Response> timeParam(const http::Request& req,
                                                                       std::string_view key) {
  std::string v = req.Query(key);
  if (v.empty()) return std::nullopt;
  auto t = platform::ParseRFC3339(v);
  if (!t) return std::unexpected(http::ErrorJSON(400, "invalid " + std::string(key) + ": not an RFC 3339 time"));
  return *t;
}

std::expected<std::string, http::Response> textParam(const http::Request& req, std::string_view key) {
  std::string v = req.Query(key);
  // Length is checked in bytes before the UTF-8 scan, so an over-long value is refused without
  // being decoded.
  if (v.size() > kMaxSearchText) {
    return std::unexpected(http::ErrorJSON(
        400, "invalid " + std::string(key) + ": longer than " + std::to_string(kMaxSearchText) + " bytes"));
  }
  if (!validText(v)) {
    return std::unexpected(
        http::ErrorJSON(400, "invalid " + std::string(key) + ": not UTF-8 text without control characters"));
  }
  return v;
}

}  // namespace orvane::handlers
