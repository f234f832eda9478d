/*
 * Converts between Time and text. Formatting goes from Time to Civil (broken-down fields in UTC or
 * the local zone) to a string; parsing goes from a string through Scanner and Fields to Unix
 * nanoseconds and then to Time. Day counts use proleptic Gregorian arithmetic around 1970-01-01,
 * and every division of a possibly negative value goes through floorDiv, so instants before 1970
 * round towards the past. The zero time never enters this arithmetic: toCivil returns the default
 * Civil for it, and toTime maps its exact instant back to Time().
 */
#include "internal/platform/timefmt/time.hpp"

#include <time.h>

#include <array>

#include <fmt/format.h>

namespace orvane::platform {

namespace {

using std::chrono::nanoseconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Unix seconds of 0001-01-01T00:00:00Z.
constexpr int64_t kZeroUnix = -62135596800;

// Broken-down civil time in some zone.
struct Civil {
  int64_t year = 1;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  unsigned weekday = 1;  // 0 = Sunday; 0001-01-01 was a Monday
  int64_t nanos = 0;
  int64_t offset = 0;    // seconds east of UTC
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March, so the leap day is the last day of its year. Worked: 1970-01-01 gives y
  // = 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil. Adding 719468 makes day 0 fall on 0000-03-01; the 400-year era,
// the year of era and the March-based day of year follow from there.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Rounds the quotient down, not towards zero: floorDiv(-1, 1000000000) is -1, not 0.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Local offset from UTC (seconds) of the machine's zone at this instant.
int64_t localOffset(int64_t unixSec) {
  time_t tt = static_cast<time_t>(unixSec);
  struct tm tmv {};
  // A failed conversion counts as UTC (offset 0).
  if (localtime_r(&tt, &tmv) == nullptr) return 0;
  return tmv.tm_gmtoff;
}

Civil toCivil(const Time& t, bool local) {
  Civil c;
  // The zero time keeps Civil's defaults: 0001-01-01T00:00:00, a Monday, offset 0. Even the local
  // forms therefore print it with Z.
  if (t.IsZero()) return c;
  const int64_t ns = t.UnixNanos();
  int64_t sec = floorDiv(ns, kNanosPerSecond);
  // For ns = -1 this gives sec = -1 and nanos = 999999999, so nanos stays within 0..999999999.
  c.nanos = ns - sec * kNanosPerSecond;
  // The offset is looked up for the UTC second and then added, so the fields read as wall-clock
  // time in that zone.
  if (local) c.offset = localOffset(sec);
  sec += c.offset;
  const int64_t dayNum = floorDiv(sec, 86400);
  const int64_t sod = sec - dayNum * 86400;
  civilFromDays(dayNum, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  // C++ % keeps the sign, so dayNum % 7 lies in -6..6. Adding 11 (4 for Thursday plus 7) keeps it
  // non-negative: day -1 gives 10 % 7 = 3, a Wednesday.
  c.weekday = static_cast<unsigned>(((dayNum % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

std::string formatYear(int64_t y) {
  // Years within 0..9999 get four digits, so year 1 prints as 0001; other years print unpadded.
  if (y >= 0 && y <= 9999) return fmt::format("{:04d}", y);
  return fmt::format("{}", y);
}

// "+01:00" / "-03:30" / "Z".
std::string formatOffset(int64_t off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Seconds are dropped, not rounded: -12645 (-03:30:45) prints as -03:30.
  off /= 60;  // RFC 3339 has no seconds in offsets
  return fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
}

std::string formatRFC3339(const Civil& c, bool withFraction) {
  std::string out = fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", formatYear(c.year),
                                c.month, c.day, c.hour, c.minute, c.second);
  if (withFraction && c.nanos != 0) {
    // Padded to nine digits before the trailing zeros go: 123450000 nanoseconds prints as .12345.
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += formatOffset(c.offset);
  return out;
}

// A small cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly n decimal digits.
  bool digits(size_t n, int64_t& v) {
    // On failure the cursor does not move, though v may hold a partial value.
    if (i + n > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    return true;
  }
};

struct Fields {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  int64_t offset = 0;
};

// "YYYY-MM-DD" sep "HH:MM:SS" [".frac"]. Returns a reason on failure.
std::string_view scanDateTime(Scanner& sc, Fields& f, bool pgSeparators) {
  if (!sc.digits(4, f.year) || !sc.eat('-') || !sc.digits(2, f.month) || !sc.eat('-') ||
      !sc.digits(2, f.day))
    return "bad date";
  char sep = sc.peek();
  bool okSep = sep == 'T' || sep == 't' || (pgSeparators && sep == ' ');
  if (!okSep) return "missing date/time separator";
  ++sc.i;
  if (!sc.digits(2, f.hour) || !sc.eat(':') || !sc.digits(2, f.minute) || !sc.eat(':') ||
      !sc.digits(2, f.second))
    return "bad time of day";
  if (sc.eat('.')) {
    size_t start = sc.i;
    int64_t frac = 0;
    size_t n = 0;
    while (!sc.done() && sc.peek() >= '0' && sc.peek() <= '9') {
      if (n < 9) {
        frac = frac * 10 + (sc.peek() - '0');
        ++n;
      }  // digits past the ninth are below a nanosecond and dropped
      ++sc.i;
    }
    if (sc.i == start) return "missing fraction digits";
    // Scales the fraction to nanoseconds: ".5" gives frac 5 with n = 1, which is padded to
    // 500000000.
    while (n < 9) {
      frac *= 10;
      ++n;
    }
    f.nanos = frac;
  }
  // The month is checked before the day because daysIn indexes its table by month.
  if (f.month < 1 || f.month > 12) return "month out of range";
  if (f.day < 1 || f.day > daysIn(f.year, static_cast<unsigned>(f.month))) return "day out of range";
  if (f.hour > 23) return "hour out of range";
  if (f.minute > 59) return "minute out of range";
  if (f.second > 59) return "second out of range";
  return {};
}

Result<Time> toTime(std::string_view input, std::string_view form, const Fields& f) {
  const int64_t days = daysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  // The offset is subtracted to reach UTC: 05:30+05:30 lands on 00:00Z.
  const int64_t sec = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  // The exact instant of the zero time comes back as Time(), so formatting and parsing it
  // round-trip.
  if (sec == kZeroUnix && f.nanos == 0) return Time();
  int64_t ns = 0;
  // Instants that 64-bit nanoseconds since 1970 cannot hold (year 9999, for example) fail here
  // instead of wrapping.
  if (__builtin_mul_overflow(sec, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, f.nanos, &ns))
    return Failf("parsing time {} as {}: year outside the supported range", Quote(input), form);
  return Time(Time::SysTime(nanoseconds(ns)));
}

}  // namespace

Time Time::Now() {
  return Time(std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()));
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  // floorDiv moves whole seconds out of nsec: Unix(5, -1) becomes 4 s plus 999999999 ns.
  sec += floorDiv(nsec, kNanosPerSecond);
  nsec -= floorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  return Time(SysTime(nanoseconds(sec * kNanosPerSecond + nsec)));
}

int64_t Time::UnixSeconds() const {
  // The zero time reports the Unix second of 0001-01-01, which lies before every set instant.
  if (!set_) return kZeroUnix;
  return floorDiv(UnixNanos(), kNanosPerSecond);
}

int64_t Time::Nanosecond() const {
  if (!set_) return 0;
  const int64_t ns = UnixNanos();
  return ns - floorDiv(ns, kNanosPerSecond) * kNanosPerSecond;
}

Time Time::Truncate(Duration unit) const {
  if (!set_ || unit.count() <= 0) return *this;
  const int64_t ns = UnixNanos();
  // Rounds towards the past for negative instants too; a unit of 1000 keeps microseconds.
  return Time(SysTime(nanoseconds(floorDiv(ns, unit.count()) * unit.count())));
}

std::string FormatRFC3339Nano(Time t) { return formatRFC3339(toCivil(t, false), true); }
std::string FormatRFC3339NanoLocal(Time t) { return formatRFC3339(toCivil(t, true), true); }
std::string FormatRFC3339(Time t) { return formatRFC3339(toCivil(t, false), false); }
std::string FormatRFC3339Local(Time t) { return formatRFC3339(toCivil(t, true), false); }

Result<Time> ParseRFC3339(std::string_view s) {
  constexpr std::string_view kForm = "RFC 3339";
  Scanner sc{s};
  Fields f;
  if (auto why = scanDateTime(sc, f, false); !why.empty())
    return Failf("parsing time {} as {}: {}", Quote(s), kForm, why);
  if (sc.eat('Z') || sc.eat('z')) {
    f.offset = 0;
  } else {
    char sign = sc.peek();
    int64_t hh = 0, mm = 0;
    // The sign is consumed only once it is known to be + or -. The comma operator advances past it
    // before the hour digits are read.
    if ((sign != '+' && sign != '-') || (++sc.i, !sc.digits(2, hh)) || !sc.eat(':') ||
        !sc.digits(2, mm))
      return Failf("parsing time {} as {}: missing or bad time zone offset", Quote(s), kForm);
    if (hh > 23 || mm > 59)
      return Failf("parsing time {} as {}: time zone offset out of range", Quote(s), kForm);
    // +05:30 gives 19800 seconds east; a minus sign negates it.
    f.offset = (hh * 3600 + mm * 60) * (sign == '-' ? -1 : 1);
  }
  if (!sc.done()) return Failf("parsing time {} as {}: extra text after the time", Quote(s), kForm);
  return toTime(s, kForm, f);
}

Result<Time> ParsePostgresTimestamp(std::string_view s) {
  constexpr std::string_view kForm = "PostgreSQL timestamp";
  Scanner sc{s};
  Fields f;
  if (auto why = scanDateTime(sc, f, true); !why.empty())
    return Failf("parsing time {} as {}: {}", Quote(s), kForm, why);
  // Only upper-case Z is accepted here. When neither Z nor a sign follows, the offset stays 0 and
  // the text is read as UTC.
  if (sc.eat('Z')) {
    f.offset = 0;
  } else if (sc.peek() == '+' || sc.peek() == '-') {
    char sign = sc.peek();
    ++sc.i;
    int64_t hh = 0, mm = 0, ss = 0;
    // Hours are required; minutes and seconds each follow only after a colon, so +00, +05:30 and
    // -03:30:45 all parse.
    bool ok = sc.digits(2, hh);
    if (ok && sc.eat(':')) {
      ok = sc.digits(2, mm);
      if (ok && sc.eat(':')) ok = sc.digits(2, ss);
    }
    if (!ok || mm > 59 || ss > 59)
      return Failf("parsing time {} as {}: bad time zone offset", Quote(s), kForm);
    f.offset = (hh * 3600 + mm * 60 + ss) * (sign == '-' ? -1 : 1);
  }
  if (!sc.done()) return Failf("parsing time {} as {}: extra text after the time", Quote(s), kForm);
  return toTime(s, kForm, f);
}

std::string FormatRFC1123Z(Time t) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                             "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = toCivil(t, false);
  // The fields come from UTC, matching the fixed +0000. weekday indexes kDays starting from
  // Sunday.
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} +0000", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], formatYear(c.year), c.hour, c.minute, c.second);
}

}  // namespace orvane::platform
