// Duration texts as stored in digest_interval columns ("24h", "1h30m").
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/platform/text.hpp"
#include "internal/services/digest/digest.hpp"

namespace orvane::digest {

namespace {

// 2^63 is the size of INT64_MIN. A total may reach it only when the sign is negative.
constexpr uint64_t kLimit = uint64_t{1} << 63;  // one past the largest positive value

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint64_t> unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // "µs": micro sign or Greek mu
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return uint64_t{60} * 1'000'000'000;
  if (u == "h") return uint64_t{3600} * 1'000'000'000;
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseInterval(std::string_view text) {
  std::string_view s = TrimSpace(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", "+0" or "-0" needs no unit. "0s" goes through the loop like any other value.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    // Whole part; a value that does not fit is an error.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checking before multiplying keeps v*10+9 within uint64. Any value above 2^63 is then
      // rejected.
      if (v > (kLimit - 1) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction; digits beyond what fits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Once the fraction overflows, the remaining digits are still consumed, so they lose
        // precision instead of failing the parse.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Rejects a number with no digits on either side of the point, such as "." or ".5h" without
    // its 5.
    if (!pre && !post) return std::nullopt;
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    if (k == 0) return std::nullopt;  // missing unit
    auto unit = unitOf(s.substr(0, k));
    if (!unit) return std::nullopt;
    s.remove_prefix(k);
    // Example "1.5h": v=1, f=5, scale=10, unit=3.6e12. The result is 3.6e12 + 5*(3.6e12/10) =
    // 5.4e12 ns.
    if (v > kLimit / *unit) return std::nullopt;
    v *= *unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  // A negative total of exactly 2^63 maps to INT64_MIN. A positive total must be at most 2^63−1.
  if (neg) return std::chrono::nanoseconds(total == kLimit ? INT64_MIN : -static_cast<int64_t>(total));
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace orvane::digest
