// The scheduler's decision: which tick of the day starts a digest run.
#include <ctime>
#include <optional>
#include <string_view>

#include "internal/platform/text.hpp"
#include "internal/services/digest/digest.hpp"

namespace orvane::digest {

namespace {

// Decimal digits only, at least one; values above `max` fail (long runs of
// digits included, without overflowing).
std::optional<int> boundedNumber(std::string_view s, int max) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<SendTime> ParseSendTime(std::string_view text) {
  std::string_view s = TrimSpace(text);
  auto colon = s.find(':');
  if (s.empty() || colon == std::string_view::npos) return std::nullopt;
  auto hour = boundedNumber(s.substr(0, colon), 23);
  auto minute = boundedNumber(s.substr(colon + 1), 59);
  if (!hour || !minute) return std::nullopt;
  return SendTime{*hour, *minute};
}

bool ShouldFire(const platform::Time& t, bool enabled, std::string_view sendTime, const platform::Time& lastFire) {
  if (!enabled) return false;
  if (!lastFire.IsZero() && t - lastFire < kMinFireGap) return false;
  SendTime at = ParseSendTime(sendTime).value_or(kDefaultSendTime);
  std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm utc{};
  gmtime_r(&secs, &utc);
  return utc.tm_hour == at.Hour && utc.tm_min == at.Minute;
}

}  // namespace orvane::digest
