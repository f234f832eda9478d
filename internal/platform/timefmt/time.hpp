#pragma once
// Wall-clock instants with nanosecond precision, and the few text forms the
// system reads and writes: RFC 3339 (API, logs, generated-file headers), the
// PostgreSQL text form of timestamptz, and RFC 1123 with a numeric zone (mail
// Date header).
//
// A default-constructed Time is "the zero time" (0001-01-01T00:00:00Z, the
// value of a time stamp that was never set). It is kept as a separate state
// because year 1 lies outside what 64-bit nanoseconds since 1970 can hold;
// every other Time lies between the years 1678 and 2261.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors.hpp"

namespace orvane::platform {

class Time {
 public:
  using Duration = std::chrono::nanoseconds;
  using SysTime = std::chrono::sys_time<Duration>;

  Time() = default;
  explicit Time(SysTime tp) : tp_(tp), set_(true) {}

  static Time Now();
  // Seconds and nanoseconds since 1970-01-01T00:00:00Z; nsec may be outside
  // [0, 1e9) and is normalised.
  static Time Unix(int64_t sec, int64_t nsec = 0);

  bool IsZero() const { return !set_; }
  // The instant; the epoch for the zero time.
  SysTime TimePoint() const { return tp_; }
  // Seconds since the epoch, rounded towards the past. The zero time is
  // 0001-01-01T00:00:00Z (-62135596800), so that callers comparing Unix
  // seconds see it before every real instant.
  int64_t UnixSeconds() const;
  int64_t UnixNanos() const { return tp_.time_since_epoch().count(); }
  // Nanoseconds within the second, 0..999999999.
  int64_t Nanosecond() const;

  // Adding to the zero time starts from the epoch (the result is a set time).
  Time Add(Duration d) const { return Time(tp_ + d); }
  // Drops everything below the given unit (e.g. microseconds, as PostgreSQL
  // stores them). The zero time stays zero.
  Time Truncate(Duration unit) const;

  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }

  // The zero time is before every set time and equal only to itself.
  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && (!a.set_ || a.tp_ == b.tp_);
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (a.set_ != b.set_) return a.set_ ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!a.set_) return std::strong_ordering::equal;
    return a.tp_ <=> b.tp_;
  }
  // a - b. Meant for set times; a zero operand counts as the epoch.
  friend Duration operator-(const Time& a, const Time& b) { return a.tp_ - b.tp_; }

 private:
  SysTime tp_{};
  bool set_ = false;
};

// UTC with up to nine fractional digits, trailing zeros dropped and no "."
// when the fraction is zero: "2026-12-15T05:44:36.12345Z". The zero time is
// "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t);
// The same in the machine's local zone: "+01:00", or "Z" when the local
// offset is zero.
std::string FormatRFC3339NanoLocal(Time t);
// Whole seconds, UTC: "2026-12-15T05:44:36Z".
std::string FormatRFC3339(Time t);
// Whole seconds, local zone: "2026-12-15T06:44:36+01:00".
std::string FormatRFC3339Local(Time t);

// "2026-12-15T05:44:36Z", "2026-12-15t05:44:36.5+05:30", ... Any offset; an
// optional fraction of 1 to 9 digits. "0001-01-01T00:00:00Z" is the zero time.
Result<Time> ParseRFC3339(std::string_view s);
// PostgreSQL's text output of timestamptz: "2026-12-15 05:44:36.123456+00",
// "+05:30", "-03:30:45"; also a timestamp without zone, read as UTC.
Result<Time> ParsePostgresTimestamp(std::string_view s);

// RFC 1123 with a numeric zone, always UTC: "Tue, 15 Dec 2026 05:44:36 +0000".
std::string FormatRFC1123Z(Time t);

}  // namespace orvane::platform
