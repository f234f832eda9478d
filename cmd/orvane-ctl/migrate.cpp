#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "cmd/orvane-ctl/commands.hpp"
#include "internal/database/migrate.hpp"
#include "internal/platform/context.hpp"

namespace orvane::ctl {
namespace {

constexpr std::string_view kMigrateUsage = "Usage: orvane-ctl migrate up|down|dump [dir]\n";
constexpr std::string_view kDefaultDumpDir = "./migrations";
constexpr auto kDatabaseTimeLimit = std::chrono::seconds(60);

// A failure is reported as one line; server messages (libpq's among them)
// may span several, so each line break and the blanks around it become one
// blank.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingBreak = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      pendingBreak = true;
      continue;
    }
    if (pendingBreak) {
      if (c == ' ' || c == '\t') continue;
      if (!out.empty()) out.push_back(' ');
      pendingBreak = false;
    }
    out.push_back(c);
  }
  return out;
}

int fail(Io io, std::string_view prefix, const Error& e) {
  io.err << prefix << ": " << oneLine(e.Text()) << '\n';
  return kExitFailed;
}

int dump(Args args, Io io) {
  const std::string dir = args.size() > 1 ? args[1] : std::string(kDefaultDumpDir);
  if (auto st = database::CopyEmbeddedMigrationsTo(dir); !st) {
    return fail(io, "migrate dump", st.error());
  }
  io.out << "embedded migrations written to " << dir << '\n';
  return kExitOK;
}

}  // namespace

// orvane-ctl migrate up|down|dump [dir]; arguments past those are ignored.
int RunMigrate(Args args, Io io) {
  if (args.empty()) {
    io.err << kMigrateUsage;
    return kExitUsage;
  }
  const std::string& sub = args.front();
  if (sub == "dump") return dump(args, io);
  if (sub != "up" && sub != "down") {
    io.err << kMigrateUsage;
    return kExitUsage;
  }

  auto ctx = Context::WithTimeout(Context::Background(), kDatabaseTimeLimit);
  CancelGuard cancel(ctx);
  // An empty connection string makes the database layer resolve it from
  // ORVANE_DB_URL, /etc/orvane/db.conf or its default.
  if (sub == "up") {
    if (auto st = database::Migrate(ctx, ""); !st) {
      return fail(io, "migrate up", st.error());
    }
    io.out << "migrations applied\n";
    return kExitOK;
  }
  if (auto st = database::MigrateDown(ctx, ""); !st) {
    return fail(io, "migrate down", st.error());
  }
  io.out << "one migration rolled back\n";
  return kExitOK;
}

}  // namespace orvane::ctl
