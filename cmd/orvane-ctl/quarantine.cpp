// orvane-ctl quarantine purge: the scheduler's retention pass, once and now,
// with an age given on the command line.
#include <charconv>
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmd/orvane-ctl/backup.hpp"
#include "cmd/orvane-ctl/commands.hpp"
#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/text.hpp"
#include "internal/services/quarantine/repo.hpp"

namespace orvane::ctl {
namespace {

// Printed when no subcommand or a subcommand other than "purge" is given.
constexpr std::string_view kQuarantineUsage = "Usage: orvane-ctl quarantine purge --older-than DAYS [--dry-run]\n";
// Bounds only the opening of the database pool; the purge itself runs on a background context with
// no deadline.
constexpr auto kOpenTimeLimit = std::chrono::seconds(10);

// Parse errors end with kExitUsage, while failures of the purge itself end with kExitFailed.
int usageError(Io io, std::string_view text) {
  io.err << "quarantine purge: " << text << '\n';
  return kExitUsage;
}

// A whole number of days, 1 or more.
std::optional<int64_t> parseDays(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Rejects an empty value, trailing text ("7d" stops at 'd'), an overflow (ec is
  // result_out_of_range), zero, negatives and anything above kMaxRetentionDays.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || n < 1 ||
      n > quarantine::kMaxRetentionDays)
    return std::nullopt;
  return n;
}

int purge(Args args, Io io) {
  std::optional<int64_t> days;
  bool dryRun = false;
  // Arguments may come in any order; a repeated --older-than is checked each time and the last one
  // wins.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--dry-run") {
      dryRun = true;
      continue;
    }
    std::optional<std::string_view> value;
    if (a == "--older-than") {
      if (i + 1 == args.size()) return usageError(io, "--older-than needs a number of days");
      value = args[++i];
    } else if (a.starts_with("--older-than=")) {
      // "--older-than=30" gives "30"; "--older-than=" gives an empty value, which parseDays
      // rejects.
      value = a.substr(std::string_view("--older-than=").size());
    } else {
      return usageError(io, fmt::format("unknown argument {}", Quote(a)));
    }
    days = parseDays(*value);
    if (!days) {
      return usageError(io, fmt::format("--older-than needs a whole number of days from 1 to {}, not {}",
                                        quarantine::kMaxRetentionDays, Quote(*value)));
    }
  }
  if (!days) return usageError(io, "--older-than DAYS is required");

  auto ctx = Context::Background();
  std::shared_ptr<database::Pool> pool;
  {
    // The guard cancels the timeout context when the block ends, while the pool lives on through
    // the shared_ptr for the purge.
    auto openCtx = Context::WithTimeout(ctx, kOpenTimeLimit);
    CancelGuard done(openCtx);
    auto p = database::Open(openCtx, database::ConnStringFromEnv());
    if (!p) {
      io.err << "quarantine purge: " << backup::OneLine(p.error().Text()) << '\n';
      return kExitFailed;
    }
    pool = *p;
  }
  quarantine::PGRepo repo(pool);
  auto res = repo.PurgeOlderThan(ctx, {.Age = std::chrono::days(*days), .DryRun = dryRun});
  // The pool is closed before anything is reported, whether the purge succeeded or failed.
  pool->Close();
  const auto& c = res.Counts;
  if (res.Err) {
    // Counts still hold what was removed before the error, so a partial purge is reported.
    io.err << fmt::format("quarantine purge: {} (removed {} rows and {} blob files before that)\n",
                          backup::OneLine(res.Err->Text()), c.Rows, c.Files);
    return kExitFailed;
  }
  // With 30 days and --dry-run this prints, for example, "quarantine purge (dry run): would remove
  // 5 rows and 2 blob files (1024 bytes) older than 30 days".
  io.out << fmt::format("quarantine purge{}: {} {} rows and {} blob files ({} bytes) older than {} days\n",
                        dryRun ? " (dry run)" : "", dryRun ? "would remove" : "removed", c.Rows, c.Files, c.Bytes,
                        *days);
  return kExitOK;
}

}  // namespace

// orvane-ctl quarantine purge --older-than DAYS [--dry-run]
int RunQuarantine(Args args, Io io) {
  if (args.empty() || args.front() != "purge") {
    io.err << kQuarantineUsage;
    return kExitUsage;
  }
  return purge(args.subspan(1), io);
}

}  // namespace orvane::ctl
