/*
 * Runs a PostgreSQL primary and streaming replicas in one temporary folder, where server i lives
 * in s<i> with its own port, logs and control script. The constructor first registers a watchdog
 * that stops every server and removes the folder. It then runs initdb, start and migrations on
 * server 0 and clones each replica with pg_basebackup through its own physical slot. Follow
 * repoints a replica to another upstream. WaitStreaming, WaitReplayed and Promote poll server
 * views until a condition holds. Every query opens and closes a fresh pool, so a server restarted
 * in between is reached anew.
 */
#include "tests/support/replication.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "tests/support/ports.hpp"

namespace orvane::testing {

namespace {

using namespace std::chrono_literals;
using pg::asServerUser;
using pg::pgBin;
using pg::readLog;
using pg::run;

// Upper bound for each waitUntil, reported in seconds in its error.
constexpr auto kWaitLimit = 60s;

Context opContext() { return Context::WithTimeout(Context::Background(), 30s); }

// First column of the first row of one statement on a fresh connection.
std::string queryText(const std::string& dsn, std::string_view sql, const database::Params& args = {}) {
  Context ctx = opContext();
  auto pool = database::Open(ctx, dsn);
  if (!pool) throw std::runtime_error(fmt::format("connect {}: {}", dsn, pool.error().Text()));
  // The pool is closed before the result is checked, so a failed query still releases its
  // connection.
  auto row = (*pool)->QueryRow(ctx, sql, args);
  (*pool)->Close();
  if (!row) throw std::runtime_error(fmt::format("{}: {}", sql, row.error().Text()));
  // An empty row or a NULL first value yields "", which never equals the "f", "1" or "true" that
  // callers poll for.
  return row->Size() == 0 || row->IsNull(0) ? std::string() : std::string(row->Text(0));
}

void exec(const std::string& dsn, const std::string& sql) {
  Context ctx = opContext();
  auto pool = database::Open(ctx, dsn);
  if (!pool) throw std::runtime_error(fmt::format("connect {}: {}", dsn, pool.error().Text()));
  auto r = (*pool)->Exec(ctx, sql);
  (*pool)->Close();
  if (!r) throw std::runtime_error(fmt::format("{}: {}", sql, r.error().Text()));
}

// A single-quoted SQL literal of a value of ours.
std::string sqlLiteral(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    // Doubles each single quote, so it's becomes 'it''s'. Backslashes pass through unchanged.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// Settings every server runs with; a replica made by pg_basebackup gets
// them again on its own command line. wal_log_hints lets pg_rewind bring a
// former primary back as a replica.
std::string serverOptions(int port, const std::string& socketDir) {
  // The slots and wal_keep_size retain WAL that a lagging or restarted replica still needs. A
  // status interval of one second keeps pg_stat_replication current while tests poll it.
  return fmt::format(
      "-p {} -c listen_addresses=127.0.0.1 -c unix_socket_directories={} -c fsync=off "
      "-c synchronous_commit=off -c wal_level=replica -c max_wal_senders=10 -c max_replication_slots=10 "
      "-c hot_standby=on -c wal_log_hints=on -c wal_keep_size=64MB -c wal_receiver_status_interval=1s",
      port, socketDir);
}

template <typename Pred>
void waitUntil(Pred done, const std::string& what, const std::function<std::string()>& logs) {
  // The deadline is fixed once, so slow done() calls count toward the 60 s limit.
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  std::string last;
  for (;;) {
    try {
      // Only runtime_error is caught and remembered, which is what queryText throws for a refused
      // connection. Any other exception propagates at once.
      if (done()) return;
    } catch (const std::runtime_error& e) {
      last = e.what();  // a server still starting refuses connections
    }
    // done() runs at least once even after the deadline has passed. The last error and the logs go
    // into the message.
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(fmt::format("{} did not happen within {} s ({})\n{}", what, kWaitLimit.count(), last,
                                           logs()));
    }
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

ReplicatedPostgres::ReplicatedPostgres(int replicas) {
  char tmpl[] = "/tmp/orvane-repl-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  pg::giveToServerUser(dir_);
  // Index 0 is the primary, so replicas=2 yields s0, s1 and s2. Port 0 means the server has not
  // been started yet.
  for (int i = 0; i <= replicas; ++i) servers_.push_back({fmt::format("{}/s{}", dir_, i), 0});

  // Stops every server and removes the folder when this object goes away or
  // the test process dies.
  std::string script;
  const std::string runas = pg::runningAsRoot() ? "/usr/sbin/runuser -u postgres -- " : "";
  for (const auto& s : servers_) {
    // Immediate stops keep cleanup quick. Their errors are discarded, so a server that never
    // started does not block the rest or the rm.
    script += fmt::format("{}{} -D {} -m immediate -w stop >/dev/null 2>&1; ", runas, pgBin("pg_ctl"), s.data);
  }
  // Started before any server exists, so a throw from initPrimary or addReplica still leaves the
  // watchdog to clean up.
  watchdog_ = pg::startWatchdog(script + "rm -rf " + dir_);

  initPrimary();
  for (int i = 1; i <= replicas; ++i) addReplica(i);
}

// Closing the pipe fires the stop-and-remove script, and Finish waits until it has run.
ReplicatedPostgres::~ReplicatedPostgres() { watchdog_.Finish(); }

std::string ReplicatedPostgres::DSN(int i, std::string_view dbname) const {
  // The host is a folder, so libpq connects through the Unix socket in dir_, and the port selects
  // the socket file.
  return fmt::format("host={} port={} user=postgres dbname={} sslmode=disable", dir_, Port(i), dbname);
}

// setupLog collects tool output. Log adds the server log to it for error messages.
std::string ReplicatedPostgres::setupLog(int i) const { return fmt::format("{}/s{}-setup.log", dir_, i); }

std::string ReplicatedPostgres::Log(int i) const {
  return readLog(setupLog(i)) + readLog(fmt::format("{}/s{}-server.log", dir_, i));
}

// What pg_basebackup -R and Follow write as primary_conninfo.
std::string ReplicatedPostgres::conninfo(int p) const {
  // Ends with an empty application_name=, so callers append the slot name, which then names the
  // walsender.
  return fmt::format("host={} port={} user=postgres application_name=", dir_, Port(p));
}

void ReplicatedPostgres::Start(int i) {
  auto& s = servers_.at(i);
  // A first start may lose its port to someone else meanwhile and tries
  // another; a restart keeps its port, which its clients know.
  const bool fresh = s.port == 0;
  for (int attempt = 0;; ++attempt) {
    // A fresh server whose pg_ctl start fails picks a new free port, for three attempts in all. A
    // restarted server keeps its port and fails at once.
    if (fresh) s.port = FreeLoopbackPort();
    if (run(asServerUser({pgBin("pg_ctl"), "-D", s.data, "-l", fmt::format("{}/s{}-server.log", dir_, i), "-w",
                          "-o", serverOptions(s.port, dir_), "start"}),
            setupLog(i)) == 0) {
      return;
    }
    if (!fresh || attempt == 2) {
      throw std::runtime_error(fmt::format("pg_ctl start of server {} failed:\n{}", i, Log(i)));
    }
  }
}

void ReplicatedPostgres::Stop(int i) {
  // Fast shutdown ends open sessions instead of waiting for them.
  if (run(asServerUser({pgBin("pg_ctl"), "-D", servers_.at(i).data, "-m", "fast", "-w", "stop"}), setupLog(i)) != 0) {
    throw std::runtime_error(fmt::format("pg_ctl stop of server {} failed:\n{}", i, Log(i)));
  }
}

void ReplicatedPostgres::Promote(int i) {
  if (run(asServerUser({pgBin("pg_ctl"), "-D", servers_.at(i).data, "-w", "promote"}), setupLog(i)) != 0) {
    throw std::runtime_error(fmt::format("pg_ctl promote of server {} failed:\n{}", i, Log(i)));
  }
  // Afterwards polls until the server itself reports that it has left recovery. A refused
  // connection during the switch is retried.
  waitUntil([&] { return queryText(DSN(i), "SELECT pg_is_in_recovery()") == "f"; },
            fmt::format("promotion of server {}", i), [&] { return Log(i); });
}

void ReplicatedPostgres::initPrimary() {
  const auto& s = servers_[0];
  if (run(asServerUser({pgBin("initdb"), "-D", s.data, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                        "--locale=C.UTF-8", "--no-sync"}),
          setupLog(0)) != 0) {
    throw std::runtime_error("initdb failed:\n" + Log(0));
  }
  // Start assigns the port, so DSN(0) is valid only afterwards.
  Start(0);
  Context ctx = opContext();
  auto admin = database::Open(ctx, DSN(0, "postgres"));
  if (!admin) throw std::runtime_error("connect to the primary: " + admin.error().Text());
  // kDatabase is inserted unquoted and must be a plain identifier.
  auto created = (*admin)->Exec(ctx, fmt::format("CREATE DATABASE {}", kDatabase));
  (*admin)->Close();
  if (!created) throw std::runtime_error("create database: " + created.error().Text());
  // Migrations run on the primary only. Replicas receive them through replication.
  if (auto st = database::Migrate(ctx, DSN(0)); !st) throw std::runtime_error("migrate: " + st.error().Text());
}

void ReplicatedPostgres::addReplica(int i) {
  const std::string slot = SlotName(i);
  // The slot is created before the backup, so the primary retains all WAL from the backup's start
  // for this replica.
  queryText(DSN(0), "SELECT pg_create_physical_replication_slot($1)::text", {slot});
  // -R writes the connection settings and slot into the copy, -X stream fetches WAL during the
  // copy, and --checkpoint=fast avoids waiting for a scheduled checkpoint.
  if (run(asServerUser({pgBin("pg_basebackup"), "-d", conninfo(0) + slot, "-D", servers_[i].data, "-X", "stream",
                        "-S", slot, "-R", "--no-sync", "--checkpoint=fast"}),
          setupLog(i)) != 0) {
    throw std::runtime_error(fmt::format("pg_basebackup of server {} failed:\n{}", i, Log(i)));
  }
  Start(i);
  // Returns only once the primary shows this replica streaming through its slot.
  WaitStreaming(0, i);
}

void ReplicatedPostgres::Follow(int i, int p, std::string_view slotName) {
  const std::string slot = slotName.empty() ? SlotName(i) : std::string(slotName);
  // Creates the slot on the new upstream only when it is absent, so repeating Follow or following
  // a former primary does not fail on a duplicate. count() makes the query return one row in
  // either case.
  queryText(DSN(p),
            "SELECT count(pg_create_physical_replication_slot($1)) FROM (SELECT 1) one "
            "WHERE NOT EXISTS (SELECT 1 FROM pg_replication_slots WHERE slot_name = $1)",
            {slot});
  // ALTER SYSTEM persists both settings, and the reload below applies them without a restart.
  exec(DSN(i), fmt::format("ALTER SYSTEM SET primary_conninfo = {}", sqlLiteral(conninfo(p) + slot)));
  exec(DSN(i), fmt::format("ALTER SYSTEM SET primary_slot_name = {}", sqlLiteral(slot)));
  queryText(DSN(i), "SELECT pg_reload_conf()::text");
  WaitStreaming(p, i, slot);
}

void ReplicatedPostgres::WaitStreaming(int p, int i, std::string_view slotName) {
  const std::string slot = slotName.empty() ? SlotName(i) : std::string(slotName);
  waitUntil(
      [&] {
        // Requires exactly one streaming walsender holding the slot, as seen from p's postgres
        // database.
        return queryText(DSN(p, "postgres"),
                         "SELECT count(*) FROM pg_stat_replication r JOIN pg_replication_slots s "
                         "ON s.active_pid = r.pid WHERE s.slot_name = $1 AND r.state = 'streaming'",
                         {slot}) == "1";
      },
      fmt::format("streaming from server {} to server {}", p, i), [&] { return Log(p) + Log(i); });
}

std::string ReplicatedPostgres::ControlScript(int i) const {
  const auto& s = servers_.at(i);
  const std::string path = fmt::format("{}/s{}-ctl", dir_, i);
  const std::string runas = pg::runningAsRoot() ? "/usr/sbin/runuser -u postgres -- " : "";
  // The script passes its first argument to pg_ctl as the action, for example start or stop, with
  // the same options, port and log as Start. It therefore needs the server's port to be assigned
  // already.
  const std::string script = fmt::format(
      "#!/bin/sh\nexec {}{} -D {} -l {}/s{}-server.log -w -m fast -o \"{}\" \"$1\"\n", runas, pgBin("pg_ctl"),
      s.data, dir_, i, serverOptions(s.port, dir_));
  FILE* f = std::fopen(path.c_str(), "w");
  // Any failed step, from opening the file to chmod, throws.
  if (f == nullptr || std::fputs(script.c_str(), f) < 0 || std::fclose(f) != 0 || ::chmod(path.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

void ReplicatedPostgres::WaitReplayed(int p, int i) {
  // The insert position: with synchronous_commit off a commit may not be
  // written out yet.
  const std::string lsn = queryText(DSN(p, "postgres"), "SELECT pg_current_wal_insert_lsn()::text");
  waitUntil(
      [&] {
        // Compared as pg_lsn rather than as text, because LSN strings such as 0/9 and 0/10 do not
        // sort textually.
        return queryText(DSN(i, "postgres"), "SELECT (pg_last_wal_replay_lsn() >= $1::pg_lsn)::text", {lsn}) ==
               "true";
      },
      fmt::format("replay of {} on server {}", lsn, i), [&] { return Log(i); });
}

}  // namespace orvane::testing
