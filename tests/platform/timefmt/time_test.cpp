/*
 * Checks the Time value type and its text forms: the zero value, arithmetic with nanosecond
 * normalisation and truncation, and formatting and parsing of RFC 3339, a PostgreSQL-style
 * timestamp and RFC 1123 with a numeric zone. Local-zone output depends on the process-wide TZ
 * variable, so ZoneGuard sets it for one scope and restores it afterwards. Parsing is checked
 * against tables of accepted and rejected inputs, and by feeding formatter output back through the
 * parser.
 */
#include "internal/platform/timefmt/time.hpp"

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-12-15T05:44:36Z
constexpr int64_t kDec15 = 1797313476;

// Sets TZ for the lifetime of the guard and restores the previous value.
class ZoneGuard {
 public:
  // Saves any existing TZ before overwriting it. When getenv returns null, old_ stays empty, so
  // the destructor unsets TZ rather than setting it to some text.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library re-reads TZ into its zone state through tzset, so it is called after each
    // change to the variable.
    tzset();
  }
  ~ZoneGuard() {
    // Puts back the saved value, or removes TZ entirely when it was unset at construction.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    // Without this second tzset, the restored TZ value would not reach the library's cached zone
    // state.
    tzset();
  }

 private:
  // Empty when TZ was unset. This tells an absent variable apart from one that was set to an empty
  // string.
  std::optional<std::string> old_;
};

// Time() is a distinct zero value in year 1, not the Unix epoch. It is equal only to another
// Time(), sorts below instants centuries before 1970, and reports -62135596800 Unix seconds.
TEST(Time, ZeroTimeOrdersFirstAndEqualsOnlyItself) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(zero, Time());
  EXPECT_NE(zero, Time::Unix(0));
  EXPECT_LT(zero, Time::Unix(-9'000'000'000));  // 1684, still after year 1
  EXPECT_TRUE(zero.Before(Time::Unix(0)));
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
}

TEST(Time, ArithmeticAndComparison) {
  // The 500 ns part survives Add and subtraction unchanged, so b.Nanosecond() is still 500 after
  // adding 90 s.
  Time a = Time::Unix(kDec15, 500);
  Time b = a.Add(seconds(90));
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(b - a, seconds(90));
  EXPECT_EQ(a - b, seconds(-90));
  EXPECT_EQ(b.UnixSeconds(), kDec15 + 90);
  EXPECT_EQ(b.Nanosecond(), 500);
  // Unix(sec, ns) folds nanoseconds outside 0..999,999,999 into the seconds. A value of -1 ns
  // borrows one second, giving kDec15-1 and 999,999,999; a value of 2,500,000,000 ns carries two
  // seconds and leaves 500,000,000.
  EXPECT_EQ(Time::Unix(kDec15, -1), Time::Unix(kDec15 - 1, 999'999'999));
  EXPECT_EQ(Time::Unix(kDec15, 2'500'000'000), Time::Unix(kDec15 + 2, 500'000'000));
  // Before the epoch the second still rounds towards the past.
  EXPECT_EQ(Time::Unix(-1, 500'000'000).UnixSeconds(), -1);
  // Truncate rounds down to a multiple of the duration: 123,456,789 ns cut to 1 µs gives
  // 123,456,000. Unix(-1, 1) cut to 1 s stays at -1, and the zero Time stays zero.
  EXPECT_EQ(Time::Unix(kDec15, 123'456'789).Truncate(microseconds(1)), Time::Unix(kDec15, 123'456'000));
  EXPECT_EQ(Time::Unix(-1, 1).Truncate(seconds(1)), Time::Unix(-1));
  EXPECT_TRUE(Time().Truncate(seconds(1)).IsZero());
}

// A 5 s window against time() keeps the check stable when the two clock reads straddle a second
// boundary.
TEST(Time, NowIsASetTimeCloseToTheSystemClock) {
  Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_NEAR(static_cast<double>(now.UnixSeconds()), static_cast<double>(::time(nullptr)), 5.0);
}

// One expected row: the full-precision form and the seconds-only form of the same instant.
struct FormatCase {
  Time t;
  const char* nano;
  const char* secs;
};

// The nano form drops trailing zeros and omits the dot when the fraction is zero, so 120,000,000
// ns prints as .12. The seconds form always drops the fraction. The rows cover leap days in 2024
// and 2000, 1900 (where Feb 28 is followed by Mar 1), a half second before the epoch, and the far
// dates 1678 and 2261.
TEST(FormatRFC3339, Table) {
  const FormatCase cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::Unix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::Unix(kDec15), "2026-12-15T05:44:36Z", "2026-12-15T05:44:36Z"},
      {Time::Unix(kDec15, 100'000'000), "2026-12-15T05:44:36.1Z", "2026-12-15T05:44:36Z"},
      {Time::Unix(kDec15, 120'000'000), "2026-12-15T05:44:36.12Z", "2026-12-15T05:44:36Z"},
      {Time::Unix(kDec15, 123'000'000), "2026-12-15T05:44:36.123Z", "2026-12-15T05:44:36Z"},
      {Time::Unix(kDec15, 123'400'000), "2026-12-15T05:44:36.1234Z", "2026-12-15T05:44:36Z"},
      {Time::Unix(kDec15, 123'450'000), "2026-12-15T05:44:36.12345Z", "2026-12-15T05:44:36Z"},
      {Time::Unix(kDec15, 123'456'000), "2026-12-15T05:44:36.123456Z", "2026-12-15T05:44:36Z"},
      {Time::Unix(kDec15, 123'456'700), "2026-12-15T05:44:36.1234567Z", "2026-12-15T05:44:36Z"},
      {Time::Unix(kDec15, 123'456'780), "2026-12-15T05:44:36.12345678Z", "2026-12-15T05:44:36Z"},
      {Time::Unix(kDec15, 123'456'789), "2026-12-15T05:44:36.123456789Z", "2026-12-15T05:44:36Z"},
      {Time::Unix(kDec15, 1), "2026-12-15T05:44:36.000000001Z", "2026-12-15T05:44:36Z"},
      {Time::Unix(1709251199, 999'000'000), "2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59Z"},
      {Time::Unix(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time::Unix(-2203891200), "1900-03-01T00:00:00Z", "1900-03-01T00:00:00Z"},
      {Time::Unix(-1, 500'000'000), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {Time::Unix(9214646399), "2261-12-31T23:59:59Z", "2261-12-31T23:59:59Z"},
      {Time::Unix(-9214560000), "1678-01-01T00:00:00Z", "1678-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
  }
}

// Local output shows the wall time in the TZ zone with a ±hh:mm offset, or Z when the offset is
// zero. For example, 05:44:36 UTC becomes 11:14:36 at +05:30 and 00:44:36 at -05:00.
TEST(FormatRFC3339, LocalOffsets) {
  const Time t = Time::Unix(kDec15, 250'000'000);
  {
    // UTC0 has a zero offset, so the suffix is Z and not +00:00.
    ZoneGuard z("UTC0");
    EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-15T05:44:36.25Z");
    EXPECT_EQ(FormatRFC3339Local(t), "2026-12-15T05:44:36Z");
  }
  {
    // The POSIX TZ sign is inverted: IST-5:30 means 5 h 30 m ahead of UTC, so the output shows
    // +05:30.
    ZoneGuard z("IST-5:30");
    EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-15T11:14:36.25+05:30");
    EXPECT_EQ(FormatRFC3339Local(t), "2026-12-15T11:14:36+05:30");
  }
  {
    ZoneGuard z("EST5");  // crosses back into the previous day
    EXPECT_EQ(FormatRFC3339NanoLocal(Time::Unix(kDec15)), "2026-12-15T00:44:36-05:00");
    // One hour earlier at -05:00, the time falls on Dec 14 at 23:44:36.
    EXPECT_EQ(FormatRFC3339NanoLocal(Time::Unix(kDec15 - 3600)), "2026-12-14T23:44:36-05:00");
  }
  {
    // Summer time follows the instant, not the current date.
    ZoneGuard z("CET-1CEST,M3.5.0,M10.5.0/3");
    // This rule gives +01:00 in December and +02:00 for the June instant.
    EXPECT_EQ(FormatRFC3339Local(Time::Unix(kDec15)), "2026-12-15T06:44:36+01:00");
    EXPECT_EQ(FormatRFC3339Local(Time::Unix(1782000000)), "2026-06-21T02:00:00+02:00");
    // The zero Time prints as Z even while a local zone is set.
    EXPECT_EQ(FormatRFC3339NanoLocal(Time()), "0001-01-01T00:00:00Z");
  }
}

// An input string and the instant it must parse to. Both the RFC 3339 table and the Postgres table
// use this type.
struct ParseCase {
  const char* in;
  Time want;
};

// Lower-case t and z are accepted. An offset is subtracted to reach UTC, so 11:14:36+05:30 equals
// 05:44:36Z.
TEST(ParseRFC3339, AcceptedForms) {
  const ParseCase cases[] = {
      {"2026-12-15T05:44:36Z", Time::Unix(kDec15)},
      {"2026-12-15t05:44:36z", Time::Unix(kDec15)},
      {"2026-12-15T05:44:36.5Z", Time::Unix(kDec15, 500'000'000)},
      {"2026-12-15T05:44:36.000000001Z", Time::Unix(kDec15, 1)},
      {"2026-12-15T05:44:36.123456789Z", Time::Unix(kDec15, 123'456'789)},
      // Digits below a nanosecond are dropped, not rounded.
      {"2026-12-15T05:44:36.1234567899Z", Time::Unix(kDec15, 123'456'789)},
      {"2026-12-15T11:14:36+05:30", Time::Unix(kDec15)},
      {"2026-12-14T21:44:36.25-08:00", Time::Unix(kDec15, 250'000'000)},
      {"2026-12-15T05:44:36+00:00", Time::Unix(kDec15)},
      {"2024-02-29T23:59:59Z", Time::Unix(1709251199)},
      {"2000-02-29T00:00:00Z", Time::Unix(951782400)},
      {"1969-12-31T23:59:59.5Z", Time::Unix(-1, 500'000'000)},
      {"0001-01-01T00:00:00Z", Time()},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // ASSERT stops the loop before *got is read from an empty result; the error text shows why
    // parsing failed.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Each input must fail. The cases are a wrong shape, a missing zone, out-of-range fields including
// impossible calendar days, offsets not written as ±hh:mm with hours below 24, trailing text, a
// two-digit year, and instants outside the supported range.
TEST(ParseRFC3339, RejectedForms) {
  const char* bad[] = {
      "",
      "2026-12-15",
      "2026-12-15T05:44:36",        // no zone
      "2026-12-15 05:44:36Z",       // space is not RFC 3339
      "2026-12-15T05:44Z",
      "2026-12-15T05:44:36.Z",      // dot without digits
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-02-29T00:00:00Z",       // not a leap year
      "1900-02-29T00:00:00Z",       // century, not a leap year
      "2026-04-31T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T05:60:00Z",
      "2026-12-15T05:44:60Z",
      "2026-12-15T05:44:36+5:30",
      "2026-12-15T05:44:36+0530",
      "2026-12-15T05:44:36+24:00",
      "2026-12-15T05:44:36Zjunk",
      "26-12-15T05:44:36Z",
      "1600-01-01T00:00:00Z",       // outside the representable range
      "0001-01-01T00:00:00+01:00",  // not the zero instant, and out of range
  };
  for (const char* in : bad) {
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
  }
  // The message quotes the whole input and names the failing field. Feb 30 fails the day check,
  // not the month check.
  EXPECT_EQ(ParseRFC3339("2026-02-30T00:00:00Z").error().Text(),
            "parsing time \"2026-02-30T00:00:00Z\" as RFC 3339: day out of range");
}

// Every pairing of these seconds and nanoseconds must format and parse back to the same instant,
// so no fraction digit is lost on the way.
TEST(ParseRFC3339, RoundTripsFormattedTimes) {
  for (int64_t sec : {int64_t{0}, kDec15, int64_t{-2203891200}, int64_t{9214646399}}) {
    for (int64_t ns : {0, 1, 10, 999'999'999, 500'000'000, 123'456'789}) {
      Time t = Time::Unix(sec, ns);
      auto back = ParseRFC3339(FormatRFC3339Nano(t));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, t) << FormatRFC3339Nano(t);
    }
  }
  // The same round trip through the +05:30 local form must also give back the original instant.
  ZoneGuard z("IST-5:30");
  Time t = Time::Unix(kDec15, 42);
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339NanoLocal(t)), t);
}

// Accepts a space or T as the separator, an offset as hh, hh:mm or hh:mm:ss, or no offset at all,
// which reads as UTC. For example, 02:13:51-03:30:45 plus 3 h 30 m 45 s gives 05:44:36.
TEST(ParsePostgresTimestamp, Table) {
  const ParseCase cases[] = {
      {"2026-12-15 05:44:36.123456+00", Time::Unix(kDec15, 123'456'000)},
      {"2026-12-15 05:44:36+00", Time::Unix(kDec15)},
      {"2026-12-15 11:14:36+05:30", Time::Unix(kDec15)},
      {"2026-12-15 02:14:36.5-03:30", Time::Unix(kDec15, 500'000'000)},
      {"2026-12-15 02:13:51-03:30:45", Time::Unix(kDec15)},
      {"2026-12-15 05:44:36.1", Time::Unix(kDec15, 100'000'000)},  // timestamp without zone
      {"2026-12-15T05:44:36Z", Time::Unix(kDec15)},
      {"2024-02-29 23:59:59+00", Time::Unix(1709251199)},
      {"0001-01-01 00:00:00+00", Time()},
  };
  for (const auto& c : cases) {
    auto got = ParsePostgresTimestamp(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Rejects empty input, infinity, a BC suffix, a one-digit offset, a dot with no digits after it,
  // and Feb 29 in 2023.
  for (const char* in : {"", "infinity", "2026-12-15 05:44:36+00 BC", "2026-12-15 05:44:36+0",
                         "2026-12-15 05:44:36.+00", "2023-02-29 00:00:00+00"}) {
    EXPECT_FALSE(ParsePostgresTimestamp(in).has_value()) << in;
  }
}

// The output has a weekday, a two-digit day, a month name, a four-digit year and a fixed +0000.
// The fraction is dropped, so 999,999,999 ns still shows :36, and year 1 is padded to 0001.
TEST(FormatRFC1123Z, Table) {
  const std::pair<Time, const char*> cases[] = {
      {Time::Unix(kDec15, 999'999'999), "Tue, 15 Dec 2026 05:44:36 +0000"},
      {Time::Unix(1709251199), "Thu, 29 Feb 2024 23:59:59 +0000"},
      {Time::Unix(951782400), "Tue, 29 Feb 2000 00:00:00 +0000"},
      {Time::Unix(-1), "Wed, 31 Dec 1969 23:59:59 +0000"},
      {Time::Unix(-9214560000), "Sat, 01 Jan 1678 00:00:00 +0000"},
      {Time(), "Mon, 01 Jan 0001 00:00:00 +0000"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(FormatRFC1123Z(t), want);
  // Always UTC, whatever the local zone.
  ZoneGuard z("IST-5:30");
  EXPECT_EQ(FormatRFC1123Z(Time::Unix(kDec15)), "Tue, 15 Dec 2026 05:44:36 +0000");
}

}  // namespace
}  // namespace orvane::platform
