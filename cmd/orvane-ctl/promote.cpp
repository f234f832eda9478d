// orvane-ctl promote: makes this node's PostgreSQL replica the primary and
// publishes this node's API URL as the primary's, for the write-forwarding
// gates of the other nodes.
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "cmd/orvane-ctl/backup.hpp"
#include "cmd/orvane-ctl/commands.hpp"
#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/progargs.hpp"
#include "internal/proxy/primary.hpp"

namespace orvane::ctl {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

constexpr std::string_view kPromoteUsage = "Usage: orvane-ctl promote [--api-url <own-url>] [--force]\n";
constexpr auto kTimeLimit = 90s;
// How long the published primary gets to answer its health check.
constexpr auto kProbeTimeout = 3s;
// pg_promote's own wait, in seconds; the recovery check below waits as well.
constexpr int kPromoteWaitSeconds = 60;

int fail(Io io, std::string_view text) {
  io.err << "promote: " << backup::OneLine(text) << '\n';
  return kExitFailed;
}

// The status of GET <url>/healthz, or nullopt when nothing answered in time.
std::optional<int> probeHealth(const Context& ctx, std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto res = http::Client({.Timeout = kProbeTimeout}).Do(ctx, http::ClientRequest{.URL = url + "/healthz"});
  if (!res) return std::nullopt;
  return res->Status;
}

// Until the server has left recovery or ctx ends.
Status waitOutOfRecovery(const Context& ctx, database::Pool& pool) {
  for (;;) {
    auto replica = proxy::InRecovery(ctx, pool);
    if (!replica) return Fail(replica.error());
    if (!*replica) return Ok();
    if (ctx.WaitFor(200ms)) return Failf("the server is still in recovery");
  }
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
  auto pool = database::Open(ctx, database::ConnStringFromEnv());
  if (!pool) return fail(io, "connect: " + pool.error().Text());
  struct Closer {
    database::Pool& p;
    ~Closer() { p.Close(); }
  } closer{**pool};

  auto replica = proxy::InRecovery(ctx, **pool);
  if (!replica) return fail(io, replica.error().Text());
  if (!*replica) return fail(io, "this node's database is not a replica (pg_is_in_recovery() is false); nothing to promote");

  auto previous = proxy::PublishedPrimaryURL(ctx, **pool);
  if (!previous) return fail(io, previous.error().Text());
  std::optional<int> stillAnswers;
  if (!previous->empty() && *previous != apiURL) stillAnswers = probeHealth(ctx, *previous);
  if (stillAnswers && !force) {
    return fail(io, fmt::format("the primary at {} still answers (GET /healthz: {}); stop it first, or pass --force "
                                "if its database is lost",
                                *previous, *stillAnswers));
  }

  auto promoted = (*pool)->QueryRow(ctx, "SELECT pg_promote(true, $1)", {kPromoteWaitSeconds});
  if (!promoted) return fail(io, "pg_promote: " + promoted.error().Text());
  if (!promoted->Bool(0)) return fail(io, fmt::format("pg_promote: not promoted within {} s", kPromoteWaitSeconds));
  if (auto st = waitOutOfRecovery(ctx, **pool); !st) return fail(io, st.error().Text());
  if (auto st = proxy::PublishPrimaryURL(ctx, **pool, apiURL); !st) {
    return fail(io, "promoted, but the API URL is not published: " + st.error().Text());
  }

  io.out << "promoted: this node's database is the primary and accepts writes\n"
         << "published primary API URL: " << apiURL << '\n';
  if (stillAnswers) {
    io.out << "warning: the former primary at " << *previous << " still answered; stop its orvane-api and PostgreSQL\n";
  }
  io.out << '\n'
         << "On the other nodes:\n"
         << "  replicas: give each a slot here and point it at this node's PostgreSQL:\n"
         << "    here:    SELECT pg_create_physical_replication_slot('<slot>');\n"
         << "    replica: ALTER SYSTEM SET primary_conninfo = 'host=<this node> user=<replication user>';\n"
         << "             ALTER SYSTEM SET primary_slot_name = '<slot>'; SELECT pg_reload_conf();\n"
         << "  former primary" << (previous->empty() ? "" : " (" + *previous + ")")
         << ": keep its PostgreSQL stopped, then make it a replica of this node:\n"
         << "    pg_rewind -D <its data folder> --source-server='host=<this node> user=postgres' -R\n"
         << "    (or a fresh pg_basebackup -R with its slot), then start it\n";
  return kExitOK;
}

}  // namespace orvane::ctl
