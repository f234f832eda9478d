// orvane-ctl promote: makes this node's PostgreSQL replica the primary and
// publishes this node's API URL as the primary's, for the write-forwarding
// gates of the other nodes.
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "cmd/orvane-ctl/backup.hpp"
#include "cmd/orvane-ctl/commands.hpp"
#include "cmd/orvane-ctl/pgnode.hpp"
#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/progargs.hpp"
#include "internal/proxy/primary.hpp"
#include "internal/services/replication/promote.hpp"

namespace orvane::ctl {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPromoteUsage = "Usage: orvane-ctl promote [--api-url <own-url>] [--force]\n";
constexpr auto kTimeLimit = 90s;

int fail(Io io, std::string_view text) {
  io.err << "promote: " << backup::OneLine(text) << '\n';
  return kExitFailed;
}

}  // namespace

// orvane-ctl promote [--api-url <own-url>] [--force]
// Refuses while the primary published so far still answers its health
// check, since two primaries would each take writes the other never sees;
// --force is for a primary whose API answers but whose database is lost.
int RunPromote(Args args, Io io) {
  bool force = false;
  std::string apiURL;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--force") {
      force = true;
    } else if (args[i] == "--api-url" && i + 1 < args.size()) {
      apiURL = args[++i];
    } else {
      io.err << kPromoteUsage;
      return kExitUsage;
    }
  }
  if (apiURL.empty()) apiURL = EnvOr("ORVANE_API_URL", "");
  if (apiURL.empty()) {
    io.err << "promote: this node's API URL is unknown: pass --api-url or set ORVANE_API_URL\n";
    return kExitUsage;
  }
  if (auto ok = proxy::CheckAPIURL(apiURL); !ok) {
    io.err << "promote: " << ok.error().Text() << '\n';
    return kExitUsage;
  }

  auto ctx = Context::WithTimeout(Context::Background(), kTimeLimit);
  CancelGuard cancel(ctx);
  auto pool = pgnode::OpenPool(ctx, database::ConnStringFromEnv());
  if (!pool) return fail(io, "connect: " + pool.error().Text());

  auto done = replication::Promote(ctx, **pool, {.APIURL = apiURL, .Force = force});
  if (!done) {
    if (done.error().Is(replication::kPrimaryStillAnswers)) {
      return fail(io, done.error().Text() + "; stop it first, or pass --force if its database is lost");
    }
    return fail(io, done.error().Text());
  }
  const auto& previous = done->Previous;
  const auto& stillAnswers = done->PreviousAnswered;

  io.out << "promoted: this node's database is the primary and accepts writes\n"
         << "published primary API URL: " << apiURL << '\n';
  if (stillAnswers) {
    io.out << "warning: the former primary at " << previous << " still answered; stop its orvane-api and PostgreSQL\n";
  }
  io.out << '\n'
         << "On the other nodes:\n"
         << "  replicas: give each a slot here and point it at this node's PostgreSQL:\n"
         << "    here:    SELECT pg_create_physical_replication_slot('<slot>');\n"
         << "    replica: ALTER SYSTEM SET primary_conninfo = 'host=<this node> user=<replication user>';\n"
         << "             ALTER SYSTEM SET primary_slot_name = '<slot>'; SELECT pg_reload_conf();\n"
         << "  former primary" << (previous.empty() ? "" : " (" + previous + ")")
         << ": keep its PostgreSQL stopped, then make it a replica of this node:\n"
         << "    pg_rewind -D <its data folder> --source-server='host=<this node> user=postgres' -R\n"
         << "    (or a fresh pg_basebackup -R with its slot), then start it\n";
  return kExitOK;
}

}  // namespace orvane::ctl
