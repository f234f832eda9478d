// orvane-ctl cluster-leave: takes this node out of the primary's registry,
// drops its replication slot there and stops this node's replication.
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmd/orvane-ctl/backup.hpp"
#include "cmd/orvane-ctl/commands.hpp"
#include "cmd/orvane-ctl/pgnode.hpp"
#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/progargs.hpp"
#include "internal/platform/text.hpp"
#include "internal/proxy/primary.hpp"
#include "internal/services/cluster/slots.hpp"

namespace orvane::ctl {
namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;
namespace http = platform::http;
namespace json = platform::json;

// Printed, with the usage exit code, for any argument the parser does not take: an unknown word,
// or a known flag in last place without its value.
constexpr std::string_view kLeaveUsage =
    "Usage: orvane-ctl cluster-leave [--primary <api-url>] [--node-id <id>] [--session-file <file>]\n";
constexpr std::string_view kNodesPath = "/api/v1/cluster/nodes";
// Bounds the whole command through one context: opening the pool, waiting for the WAL receiver and
// every DELETE retry.
constexpr auto kTimeLimit = 90s;
constexpr auto kCallLimit = 15s;
// The primary notices a replica's WAL receiver has gone a moment later; until
// then the slot counts as in use.
constexpr auto kSlotRelease = 30s;
constexpr size_t kMaxAnswer = 1 << 20;

// A replica with nothing to stream from: standby.signal stays, so the server
// keeps serving reads, stays read-only and never turns into a second primary
// on its own, also after a restart; empty settings in postgresql.auto.conf
// override whatever postgresql.conf names.
constexpr std::string_view kStopReplicationSQL[] = {
    "ALTER SYSTEM SET primary_conninfo = ''",
    "ALTER SYSTEM SET primary_slot_name = ''",
    "SELECT pg_reload_conf()",
};
// Zero rows in pg_stat_wal_receiver means this server no longer runs a WAL receiver.
constexpr std::string_view kReceiverSQL = "SELECT count(*) FROM pg_stat_wal_receiver";

int fail(Io io, std::string_view text) {
  io.err << "cluster-leave: " << backup::OneLine(text) << '\n';
  return kExitFailed;
}

// Sends a request without a body, carrying the session as a bearer token; each call gets its own
// 15-second limit under ctx.
Result<http::ClientResponse> call(const Context& ctx, std::string method, const std::string& url,
                                  const std::string& session) {
  http::ClientRequest r{.Method = std::move(method), .URL = url};
  r.Header.Set("Authorization", "Bearer " + session);
  return http::Client({.Timeout = kCallLimit, .MaxResponseBody = kMaxAnswer}).Do(ctx, r);
}

// The error text of a JSON error answer, else the body itself.
std::string answerText(const http::ClientResponse& res) {
  // Falls back to the trimmed body when it is not JSON, not an object, or has no string "error"
  // member.
  if (auto v = json::Parse(res.Body); v && v->IsObject()) {
    if (const auto* e = v->Find("error"); e && e->IsString()) return e->AsString();
  }
  return std::string(TrimSpace(res.Body));
}

Result<bool> registered(const Context& ctx, const std::string& primary, const std::string& session,
                        const std::string& id) {
  auto res = call(ctx, "GET", primary + std::string(kNodesPath), session);
  if (!res) return Fail(res.error().Wrapf("GET {}{}", primary, kNodesPath));
  // Any status but 200, a refused session included, is an error, so a wrong session stops the
  // command before anything changes.
  if (res->Status != 200) return Failf("the primary at {} answered {}: {}", primary, res->Status, answerText(*res));
  auto v = json::Parse(res->Body);
  if (!v || !v->IsObject() || v->Find("nodes") == nullptr) {
    return Failf("the primary at {} answered no node list", primary);
  }
  // Only items with a string "id" equal to the node id count; anything else in the list is passed
  // over.
  for (const auto& n : v->Find("nodes")->Items()) {
    if (const auto* nid = n.Find("id"); nid && nid->IsString() && nid->AsString() == id) return true;
  }
  return false;
}

// The settings are written before pg_reload_conf runs, so the reload picks them up; the loop then
// polls every 200 ms until the receiver is gone, giving up only when the context ends.
Status stopReplication(const Context& ctx, database::Pool& pool) {
  for (auto sql : kStopReplicationSQL) {
    if (auto r = pool.Exec(ctx, sql); !r) return Fail(r.error());
  }
  for (;;) {
    auto row = pool.QueryRow(ctx, kReceiverSQL);
    if (!row) return Fail(row.error());
    if (row->Int64(0) == 0) return Ok();
    if (ctx.WaitFor(200ms)) return Failf("the WAL receiver is still running");
  }
}

}  // namespace

// orvane-ctl cluster-leave [--primary <api-url>] [--node-id <id>]
//                          [--session-file <file>]
// The administrator session (the token of POST /api/v1/auth/login) comes
// from the file or from ORVANE_SESSION, never from the command line.
int RunClusterLeave(Args args, Io io) {
  // Stricter than the flag scan of the other cluster commands: any unknown word, or a flag in last
  // place without a value, is a usage error; a repeated flag keeps its last value.
  std::string primary, nodeId, sessionFile;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--primary" && hasValue) primary = args[++i];
    else if (args[i] == "--node-id" && hasValue) nodeId = args[++i];
    else if (args[i] == "--session-file" && hasValue) sessionFile = args[++i];
    else {
      io.err << kLeaveUsage;
      return kExitUsage;
    }
  }
  std::string session = EnvOr("ORVANE_SESSION", "");
  // A session file, when named, replaces ORVANE_SESSION; its content is trimmed of surrounding
  // whitespace.
  if (!sessionFile.empty()) {
    auto raw = fs::ReadFile(sessionFile);
    if (!raw) return fail(io, "session file: " + raw.error().Text());
    session = std::string(TrimSpace(*raw));
  }
  if (session.empty()) {
    io.err << "cluster-leave: an administrator session is needed: --session-file <file> or ORVANE_SESSION\n";
    return kExitUsage;
  }
  if (nodeId.empty()) {
    // Defaults to the id cluster-join registers for this machine.
    auto id = NodeID();
    if (!id) return fail(io, "node id: " + id.error().Text());
    nodeId = *id;
  }

  auto ctx = Context::WithTimeout(Context::Background(), kTimeLimit);
  CancelGuard cancel(ctx);
  auto pool = pgnode::OpenPool(ctx, database::ConnStringFromEnv());
  if (!pool) return fail(io, "connect: " + pool.error().Text());
  // Whether this server is in recovery decides below whether local replication must be stopped
  // before the primary is asked to delete the node.
  auto replica = proxy::InRecovery(ctx, **pool);
  if (!replica) return fail(io, replica.error().Text());
  if (primary.empty()) {
    auto published = proxy::PublishedPrimaryURL(ctx, **pool);
    if (!published) return fail(io, published.error().Text());
    primary = *published;
  }
  if (primary.empty()) return fail(io, "the primary's API URL is unknown: pass --primary");
  if (auto ok = proxy::CheckAPIURL(primary); !ok) return fail(io, ok.error().Text());
  while (primary.ends_with('/')) primary.pop_back();

  // Nothing changes unless the primary takes the session and knows the node.
  auto known = registered(ctx, primary, session, nodeId);
  if (!known) return fail(io, known.error().Text());
  if (!*known) return fail(io, fmt::format("node {} is not registered at {}; nothing changed", nodeId, primary));

  // Replication stops here first because the primary answers 409 while the slot is still in use;
  // the retry loop below waits out the moment before the primary notices.
  if (*replica) {
    if (auto st = stopReplication(ctx, **pool); !st) return fail(io, "stop replication: " + st.error().Text());
  }

  const std::string url = fmt::format("{}{}/{}", primary, kNodesPath, nodeId);
  // Busy-slot answers, a 409 whose text starts with "replication slot ", are retried every 500 ms
  // for up to 30 seconds from the first DELETE; any other status fails at once.
  const auto releaseBy = std::chrono::steady_clock::now() + kSlotRelease;
  for (;;) {
    auto res = call(ctx, "DELETE", url, session);
    if (!res) return fail(io, res.error().Wrapf("DELETE {}", url).Text());
    const std::string text = answerText(*res);
    if (res->Status == 200) break;
    const bool slotBusy = res->Status == 409 && text.starts_with("replication slot ");
    if (!slotBusy || std::chrono::steady_clock::now() > releaseBy) {
      // On a replica, replication is already stopped by this point, so the message tells the
      // administrator to run the command again.
      return fail(io, fmt::format("the primary at {} answered {}: {}{}", primary, res->Status, text,
                                  *replica ? " (replication here is stopped; run cluster-leave again)" : ""));
    }
    if (ctx.WaitFor(500ms)) return fail(io, "time limit reached while the slot was in use");
  }

  // The slot name is derived from the node id by cluster::SlotName.
  io.out << "left the cluster: node " << nodeId << " is no longer registered at " << primary
         << ", its replication slot " << cluster::SlotName(nodeId) << " is gone\n";
  if (*replica) {
    io.out << "this node's PostgreSQL no longer streams: it stays a read-only replica with nothing to follow "
              "(orvane-ctl rejoin makes it follow a primary again)\n";
  }
  return kExitOK;
}

}  // namespace orvane::ctl
