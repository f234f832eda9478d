// orvane-ctl rejoin: makes this node's PostgreSQL - a former primary,
// stopped or still running - a streaming replica of the current primary:
// pg_rewind when the histories allow it, else a fresh pg_basebackup copy,
// then streaming through this node's slot on the primary.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/orvane-ctl/backup.hpp"
#include "cmd/orvane-ctl/commands.hpp"
#include "cmd/orvane-ctl/pgnode.hpp"
#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/progargs.hpp"
#include "internal/proxy/primary.hpp"
#include "internal/services/cluster/slots.hpp"

namespace orvane::ctl {
namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;
namespace stdfs = std::filesystem;

constexpr std::string_view kRejoinUsage =
    "Usage: orvane-ctl rejoin --primary-conninfo <conninfo> [--node-id <id>] [--slot <name>] "
    "[--pgdata <dir>] [--pg-stop <command>] [--pg-start <command>]\n";

// Debian's cluster layout (pg_ctlcluster); settings or flags for others.
constexpr std::string_view kDefaultPGData = "/var/lib/postgresql/15/main";
constexpr std::string_view kDefaultStop = "pg_ctlcluster 15 main stop";
constexpr std::string_view kDefaultStart = "pg_ctlcluster 15 main start";

// Connecting and looking; the copies themselves are not bounded.
constexpr auto kCheckLimit = 30s;
constexpr auto kStopLimit = 120s;
constexpr auto kStreamWait = 120s;

int fail(Io io, std::string_view text) {
  io.err << "rejoin: " << backup::OneLine(text) << '\n';
  return kExitFailed;
}

// What the primary says of itself.
struct primaryFacts {
  std::string SystemID{};
  int64_t Timeline = 0;
  std::string APIURL{};  // "" when nothing is published (or another database was named)
  std::optional<bool> SlotActive{};  // nullopt: no such slot
};

// What this node's server is: running and answering, or stopped.
struct localFacts {
  bool Running = false;
  std::string SystemID{};
  bool InRecovery = false;
  int64_t Timeline = 0;          // a primary's current timeline
  std::string ReceiverStatus{};  // a replica's WAL receiver; "" without one
  int64_t ReceivedTimeline = 0;
  std::string Sender{};          // host:port the receiver streams from
};

constexpr std::string_view kFactsSQL =
    "SELECT (SELECT system_identifier::text FROM pg_control_system()), pg_is_in_recovery(), "
    "CASE WHEN pg_is_in_recovery() THEN 0 "
    "ELSE ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::int END";
constexpr std::string_view kReceiverSQL =
    "SELECT status, received_tli, coalesce(sender_host, '') || ':' || coalesce(sender_port::text, '') "
    "FROM pg_stat_wal_receiver";
constexpr std::string_view kSlotSQL = "SELECT active FROM pg_replication_slots WHERE slot_name = $1";
// Reserves WAL from now on, so nothing the new replica needs is recycled
// before it connects.
constexpr std::string_view kCreateSlotSQL = "SELECT pg_create_physical_replication_slot($1, true)";
constexpr std::string_view kCheckpointSQL = "CHECKPOINT";

Result<primaryFacts> readPrimary(const Context& ctx, database::Pool& pool, const std::string& slot) {
  auto row = pool.QueryRow(ctx, kFactsSQL);
  if (!row) return Fail(row.error());
  if (row->Bool(1)) {
    return Failf("the server at --primary-conninfo is in recovery itself: point it at the primary");
  }
  primaryFacts p{.SystemID = std::string(row->Text(0)), .Timeline = row->Int64(2)};
  if (auto url = proxy::PublishedPrimaryURL(ctx, pool); url) p.APIURL = *url;
  auto s = pool.QueryRow(ctx, kSlotSQL, {slot});
  if (s) {
    p.SlotActive = s->Bool(0);
  } else if (!s.error().Is(database::kNoRows)) {
    return Fail(s.error().Wrap("read replication slots"));
  }
  return p;
}

Result<localFacts> readRunningLocal(const Context& ctx, database::Pool& pool) {
  auto row = pool.QueryRow(ctx, kFactsSQL);
  if (!row) return Fail(row.error());
  localFacts l{.Running = true, .SystemID = std::string(row->Text(0)), .InRecovery = row->Bool(1),
               .Timeline = row->Int64(2)};
  if (l.InRecovery) {
    auto rows = pool.Query(ctx, kReceiverSQL);
    if (!rows) return Fail(rows.error().Wrap("read pg_stat_wal_receiver"));
    if (!rows->Empty()) {
      l.ReceiverStatus = std::string((*rows)[0].Text(0));
      l.ReceivedTimeline = (*rows)[0].Int64(1);
      l.Sender = std::string((*rows)[0].Text(2));
    }
  }
  return l;
}

// The stopped server, from its control file.
Result<localFacts> readStoppedLocal(const Context& ctx, const pgnode::DataDir& dd) {
  auto out = dd.RunTool(ctx, "pg_controldata", {"-D", dd.Path});
  if (!out) return Fail(out.error());
  auto c = pgnode::ParseControlData(*out);
  if (!c) return Fail(c.error().Wrap("pg_controldata"));
  return localFacts{.Running = false,
                    .SystemID = c->SystemID,
                    .InRecovery = c->WasStandby,
                    .Timeline = c->WasStandby ? 0 : c->Timeline};
}

// Why rejoin must not go on, or "" when it may.
std::string refusal(const primaryFacts& p, const localFacts& l) {
  if (l.SystemID != p.SystemID) return "";  // another system altogether: a fresh copy replaces it
  if (l.InRecovery && l.ReceiverStatus == "streaming" && l.ReceivedTimeline == p.Timeline) {
    return fmt::format(
        "this node's database is already a replica streaming from the primary (timeline {}, sender {}); "
        "nothing to do",
        p.Timeline, l.Sender);
  }
  // Following needs a primary promoted after this node's own history; the
  // same or a lower timeline is this node itself or a stale former primary.
  if (!l.InRecovery && l.Timeline >= p.Timeline) {
    return fmt::format(
        "this node's database is a primary on timeline {} and the server at --primary-conninfo is on "
        "timeline {}: it must be a primary promoted after this one (is it this node?)",
        l.Timeline, p.Timeline);
  }
  return "";
}

// A fresh copy of the primary beside the data folder; only when it is
// complete does the old folder move aside (kept, never deleted) and the copy
// take its place. Returns where the old folder went.
Result<std::string> freshCopy(const pgnode::DataDir& dd, const std::string& conninfo, const std::string& slot) {
  const std::string fresh = dd.Path + ".rejoin-new";
  std::error_code ec;
  stdfs::remove_all(fresh, ec);  // an incomplete copy of an earlier run
  if (ec) return Failf("remove {}: {}", fresh, ec.message());
  auto out = dd.RunTool(Context::Background(), "pg_basebackup",
                        {"-d", conninfo, "-D", fresh, "-X", "stream", "-S", slot, "-R", "--checkpoint=fast"});
  if (!out) {
    stdfs::remove_all(fresh, ec);
    return Fail(out.error());
  }
  const std::string aside = dd.Path + ".pre-rejoin-" + pgnode::FolderStamp();
  if (::rename(dd.Path.c_str(), aside.c_str()) != 0) {
    return Fail(fs::PathError("move aside", dd.Path, errno).Wrapf("the new copy is complete in {}", fresh));
  }
  if (::rename(fresh.c_str(), dd.Path.c_str()) != 0) {
    Error e = fs::PathError("rename", fresh, errno);
    (void)::rename(aside.c_str(), dd.Path.c_str());
    return Fail(e);
  }
  return aside;
}

// Until this node's WAL receiver streams or ctx ends. The server may still
// be starting, so every look opens its own connection.
Status waitStreaming(const Context& ctx, const std::string& local) {
  std::string last = "no WAL receiver yet";
  for (;;) {
    auto look = Context::WithTimeout(ctx, 5s);
    if (auto pool = database::Open(look, local); pool) {
      auto l = readRunningLocal(look, **pool);
      (*pool)->Close();
      if (l && l->ReceiverStatus == "streaming") return Ok();
      if (!l) last = l.error().Text();
      else if (!l->InRecovery) last = "the server is not in recovery";
      else if (!l->ReceiverStatus.empty()) last = "WAL receiver " + l->ReceiverStatus;
    } else {
      last = pool.error().Text();
    }
    if (ctx.WaitFor(500ms)) {
      return Failf("not streaming within {} s ({})", std::chrono::duration_cast<std::chrono::seconds>(kStreamWait).count(),
                   last);
    }
  }
}

}  // namespace

// orvane-ctl rejoin --primary-conninfo <conninfo> [--node-id <id>]
//   [--slot <name>] [--pgdata <dir>] [--pg-stop <command>] [--pg-start <command>]
// Runs as root or as the owner of the data folder; PostgreSQL's tools run
// as that owner. Every refusal comes before anything is changed.
int RunRejoin(Args args, Io io) {
  std::string conninfo = EnvOr("ORVANE_PRIMARY_CONNINFO", "");
  std::string nodeId, slot;
  std::string pgdata = EnvOr("ORVANE_PG_DATA", kDefaultPGData);
  std::string stopCmd = EnvOr("ORVANE_PG_STOP", kDefaultStop);
  std::string startCmd = EnvOr("ORVANE_PG_START", kDefaultStart);
  for (size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--primary-conninfo" && hasValue) conninfo = args[++i];
    else if (args[i] == "--node-id" && hasValue) nodeId = args[++i];
    else if (args[i] == "--slot" && hasValue) slot = args[++i];
    else if (args[i] == "--pgdata" && hasValue) pgdata = args[++i];
    else if (args[i] == "--pg-stop" && hasValue) stopCmd = args[++i];
    else if (args[i] == "--pg-start" && hasValue) startCmd = args[++i];
    else {
      io.err << kRejoinUsage;
      return kExitUsage;
    }
  }
  if (conninfo.empty()) {
    io.err << "rejoin: the primary's PostgreSQL is unknown: pass --primary-conninfo or set ORVANE_PRIMARY_CONNINFO\n";
    return kExitUsage;
  }
  const auto stop = pgnode::SplitCommand(stopCmd);
  const auto start = pgnode::SplitCommand(startCmd);
  if (stop.empty() || start.empty()) {
    io.err << kRejoinUsage;
    return kExitUsage;
  }
  if (slot.empty()) {
    if (nodeId.empty()) {
      auto id = NodeID();
      if (!id) return fail(io, "node id: " + id.error().Text());
      nodeId = *id;
    }
    slot = cluster::SlotName(nodeId);
  }
  auto dd = pgnode::OpenDataDir(pgdata);
  if (!dd) return fail(io, dd.error().Text());
  const std::string local = database::ConnStringFromEnv();

  // The primary: in charge, its timeline, and whether the slot is free.
  auto checks = Context::WithTimeout(Context::Background(), kCheckLimit);
  CancelGuard checksDone(checks);
  auto src = database::Open(checks, conninfo);
  if (!src) return fail(io, "connect to the primary: " + src.error().Text());
  auto primary = readPrimary(checks, **src, slot);
  (*src)->Close();
  if (!primary) return fail(io, primary.error().Text());
  if (primary->SlotActive.value_or(false)) {
    return fail(io, fmt::format("replication slot {} on the primary is in use by another server", slot));
  }

  // This node's server as it is now.
  auto running = dd->ServerRunning();
  if (!running) return fail(io, running.error().Text());
  auto here = [&]() -> Result<localFacts> {
    if (!*running) return readStoppedLocal(checks, *dd);
    auto pool = database::Open(checks, local);
    if (!pool) return Fail(pool.error().Wrap("running but not answering"));
    auto l = readRunningLocal(checks, **pool);
    (*pool)->Close();
    return l;
  }();
  if (!here) return fail(io, "this node's PostgreSQL: " + here.error().Text());
  if (auto why = refusal(*primary, *here); !why.empty()) return fail(io, why);

  // From here on this node changes.
  if (*running) {
    auto ctx = Context::WithTimeout(Context::Background(), kStopLimit);
    CancelGuard done(ctx);
    if (auto st = pgnode::RunCommand(ctx, stop); !st) return fail(io, "stop the server: " + st.error().Text());
    auto still = dd->ServerRunning();
    if (!still) return fail(io, still.error().Text());
    if (*still) return fail(io, "the server still runs after " + stopCmd);
  }
  {
    auto ctx = Context::WithTimeout(Context::Background(), kStopLimit);
    CancelGuard done(ctx);
    auto pool = pgnode::OpenPool(ctx, conninfo);
    if (!pool) return fail(io, "connect to the primary: " + pool.error().Text());
    if (!primary->SlotActive) {
      if (auto made = (*pool)->Exec(ctx, kCreateSlotSQL, {slot}); !made) {
        return fail(io, fmt::format("create replication slot {}: {}", slot, made.error().Text()));
      }
    }
    // PostgreSQL 15's pg_rewind reads the source's timeline from its control
    // file, which a just-promoted primary updates only at its next
    // checkpoint; before that it finds "no rewind required" and the server
    // cannot follow.
    if (auto cp = (*pool)->Exec(ctx, kCheckpointSQL); !cp) {
      return fail(io, "CHECKPOINT on the primary (its role needs pg_checkpoint): " + cp.error().Text());
    }
  }

  std::string method = "pg_rewind";
  std::string asideDir;
  auto rewound = dd->RunTool(Context::Background(), "pg_rewind",
                             {"--target-pgdata=" + dd->Path, "--source-server=" + conninfo, "-R"});
  if (!rewound) {
    io.out << "pg_rewind did not succeed (" << backup::OneLine(rewound.error().Text())
           << "); making a fresh copy with pg_basebackup\n";
    auto aside = freshCopy(*dd, conninfo, slot);
    if (!aside) {
      return fail(io, "pg_basebackup: " + aside.error().Text() + " (the server stays stopped)");
    }
    method = "fresh copy";
    asideDir = *aside;
  }
  if (auto st = dd->WriteStandbySettings(slot); !st) {
    return fail(io, "standby settings: " + st.error().Text() + " (the server stays stopped)");
  }

  auto ctx = Context::WithTimeout(Context::Background(), kStreamWait);
  CancelGuard done(ctx);
  if (auto st = pgnode::RunCommand(ctx, start); !st) return fail(io, "start the server: " + st.error().Text());
  if (auto st = waitStreaming(ctx, local); !st) return fail(io, "started, but " + st.error().Text());

  io.out << "rejoined: this node's database streams from the primary through slot " << slot << " (" << method
         << ")\n";
  if (!primary->APIURL.empty()) io.out << "primary API URL: " << primary->APIURL << '\n';
  if (!asideDir.empty()) {
    io.out << "the former data folder is kept at " << asideDir << "; remove it once this replica is verified\n";
  }
  return kExitOK;
}

}  // namespace orvane::ctl
