#pragma once
// cluster-join --replicate: turns the local PostgreSQL into a streaming
// replica of the primary with what the primary granted (role, password,
// slot, address). Either the replica streams at the end, or the former data
// folder is back in place and started again.
#include <string>
#include <vector>

#include "internal/platform/errors.hpp"
#include "internal/services/replication/replication.hpp"

namespace orvane::ctl::replicate {

// The local server; Debian's defaults for PostgreSQL 15's "main" cluster.
// Commands are argument vectors (never a shell); PostgreSQL's own tools
// come from $ORVANE_PG_BIN, default /usr/lib/postgresql/15/bin, and run as
// the data folder's owner (through runuser when this runs as root).
struct Options {
  std::string DataDir = "/var/lib/postgresql/15/main";
  std::vector<std::string> Stop = {"pg_ctlcluster", "15", "main", "stop"};
  std::vector<std::string> Start = {"pg_ctlcluster", "15", "main", "start"};
  // How psql reaches the local server to see it stream.
  std::string Local = "host=/var/run/postgresql dbname=postgres";
};

// Blank-separated words of a command-line value.
std::vector<std::string> Words(std::string_view text);

// What can be checked before anything changes: the data folder exists and
// the commands are not empty.
Status Check(const Options& o);

struct Done {
  std::string Passfile;  // <data folder>.pgpass, named by primary_conninfo
  std::string Previous;  // where the former data folder now is
};

// Stops the server, moves the data folder aside, pg_basebackup -R from the
// primary through the node's slot, starts the server and waits until it is
// in recovery and streams. Any failure puts the former folder back and
// starts it again; the error says what failed (and what could not be
// undone, if anything).
Result<Done> MakeReplica(const Options& o, const replication::Grant& g);

}  // namespace orvane::ctl::replicate
