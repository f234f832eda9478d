#pragma once
// PostgreSQL streaming replication for tests: a primary and N replicas, each
// a real PostgreSQL 15 server on its own free loopback port and data folder
// (sockets in one shared temporary folder). The replicas are made with
// pg_basebackup -R and stream through a physical slot each ("replica_<i>").
// Server 0 is the first primary; 1..N start as its replicas. The database
// "orvane" carries every embedded migration.
//
//   ReplicatedPostgres pg(1);
//   pool(pg.DSN(0)) ... INSERT ...;
//   pg.WaitReplayed(0, 1);            // the row is on server 1 now
//   pg.Stop(0); pg.Promote(1);        // server 1 takes writes
//
// Failures throw std::runtime_error (with the server's log), failing the test.
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/pgtools.hpp"

namespace orvane::testing {

class ReplicatedPostgres {
 public:
  static constexpr std::string_view kDatabase = "orvane";

  explicit ReplicatedPostgres(int replicas);
  ~ReplicatedPostgres();
  ReplicatedPostgres(const ReplicatedPostgres&) = delete;
  ReplicatedPostgres& operator=(const ReplicatedPostgres&) = delete;

  int Size() const { return static_cast<int>(servers_.size()); }
  // Superuser connection string for a database of server i.
  std::string DSN(int i, std::string_view dbname = kDatabase) const;
  int Port(int i) const { return servers_.at(i).port; }
  const std::string& DataDir(int i) const { return servers_.at(i).data; }
  // Log of server i and of the tools run for it.
  std::string Log(int i) const;

  // Fast shutdown / start again on the same port.
  void Stop(int i);
  void Start(int i);
  // pg_ctl promote; returns once server i accepts writes.
  void Promote(int i);
  // Points replica i at server p: a slot there (made when missing; default
  // "replica_<i>") and primary_conninfo reloaded; returns once it streams.
  void Follow(int i, int p, std::string_view slot = {});

  // Until replica i streams from p through its slot (default "replica_<i>").
  void WaitStreaming(int p, int i, std::string_view slot = {});

  // A program that starts or stops server i ("<script> start", "<script>
  // stop") the way Start and Stop do, for commands that take a start and a
  // stop command; it runs pg_ctl as postgres when run by root.
  std::string ControlScript(int i) const;
  // Until replica i has replayed everything p has written so far.
  void WaitReplayed(int p, int i);

  static std::string SlotName(int i) { return "replica_" + std::to_string(i); }

 private:
  struct Server {
    std::string data;
    int port = 0;
  };
  std::string setupLog(int i) const;
  std::string conninfo(int i) const;
  void initPrimary();
  void addReplica(int i);

  std::string dir_;
  std::vector<Server> servers_;
  pg::Watchdog watchdog_;
};

}  // namespace orvane::testing
