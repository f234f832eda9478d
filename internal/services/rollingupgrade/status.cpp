// The job record as JSON and the duration text of its error messages.
#include "internal/services/rollingupgrade/rollingupgrade.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "internal/platform/json/writer.hpp"

namespace orvane::rollingupgrade {

namespace {

namespace json = platform::json;

// "<whole>[.<fraction without trailing zeros>]" of v / unit.
std::string decimal(int64_t v, int64_t unit) {
  // For example, decimal(1500, 1000) gives "1" and a remainder of 500.
  std::string out = std::to_string(v / unit);
  int64_t frac = v % unit;
  if (frac == 0) return out;
  int digits = 0;
  // Counts the zeros of a power-of-ten unit; for 1000 that is 3.
  for (int64_t u = unit; u > 1; u /= 10) ++digits;
  // Zero-padding keeps leading zeros, so 1005 over 1000 gives "005" and then "1.005".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // Negating ns+1 avoids overflow at the minimum int64 value; the +1 is added back in unsigned
  // arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + decimal(static_cast<int64_t>(u), 1000) + "\xc2\xb5s";
  if (u < 1000000000) return sign + decimal(static_cast<int64_t>(u), 1000000) + "ms";
  const uint64_t sec = 1000000000ULL;
  // For example, 3725.5s gives h 1, m 62 % 60 = 2 and s "5.5s", so the text is "1h2m5.5s".
  uint64_t h = u / (3600 * sec), m = (u / (60 * sec)) % 60;
  std::string s = decimal(static_cast<int64_t>(u % (60 * sec)), static_cast<int64_t>(sec)) + "s";
  if (h > 0) return fmt::format("{}{}h{}m{}", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}", sign, m, s);
  return sign + s;
}

std::string EncodeRollingStatus(const RollingJobStatus& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("phase").String(s.Phase);
  w.Key("nodes");
  // Absent nodes are written as an explicit null rather than being left out.
  if (!s.Nodes) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& n : *s.Nodes) {
      w.BeginObject();
      w.Key("node_id").String(n.NodeID);
      w.Key("fqdn").String(n.FQDN);
      w.Key("is_local").Bool(n.IsLocal);
      w.Key("state").String(n.State);
      // Empty node errors are omitted, as are the job-level empty error and the unset times below.
      if (!n.Error.empty()) w.Key("error").String(n.Error);
      w.EndObject();
    }
    w.EndArray();
  }
  if (s.StartedAt) w.Key("started_at").String(platform::FormatRFC3339NanoLocal(*s.StartedAt));
  if (s.DoneAt) w.Key("done_at").String(platform::FormatRFC3339NanoLocal(*s.DoneAt));
  if (!s.Error.empty()) w.Key("error").String(s.Error);
  w.EndObject();
  return w.Take();
}

}  // namespace orvane::rollingupgrade
