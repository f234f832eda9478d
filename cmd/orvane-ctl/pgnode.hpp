#pragma once
// This node's PostgreSQL server as files and programs, for rejoin: its data
// folder, PostgreSQL's own tools run as the folder's owner, and the commands
// that stop and start the server.
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"

namespace orvane::ctl::pgnode {

// Words separated by blanks; no shell, no quoting.
std::vector<std::string> SplitCommand(std::string_view command);

// Runs argv (argv[0] looked up on PATH) in "/"; the error carries its stderr.
Status RunCommand(const Context& ctx, const std::vector<std::string>& argv);

// What the control file says, from pg_controldata's output (C locale).
struct ControlData {
  std::string SystemID;
  std::string State;        // "shut down", "in production", "shut down in recovery", ...
  int64_t Timeline = 0;     // of the latest checkpoint
  bool WasStandby = false;  // the state is one of a server in recovery
};
Result<ControlData> ParseControlData(std::string_view text);

// postgresql.auto.conf of a replica that streams through slot: the last
// primary_conninfo setting is kept (what pg_rewind -R or pg_basebackup -R
// appended), earlier ones and every primary_slot_name are dropped, and the
// slot is named at the end.
std::string StandbyAutoConf(std::string_view content, std::string_view slot);

struct DataDir {
  std::string Path;
  uid_t UID = 0;
  gid_t GID = 0;
  std::string Owner;  // user name of UID

  // $ORVANE_PG_BIN/<tool> (default /usr/lib/postgresql/15/bin), run as the
  // folder's owner (through runuser when this process is root); its
  // standard output, or the error with its stderr.
  Result<std::string> RunTool(const Context& ctx, std::string_view tool, std::vector<std::string> args) const;
  // postmaster.pid names a live process.
  Result<bool> ServerRunning() const;
  // StandbyAutoConf applied to the folder's postgresql.auto.conf, and
  // standby.signal present; both owned like the folder.
  Status WriteStandbySettings(std::string_view slot) const;
};

// The folder must exist and be a directory.
Result<DataDir> OpenDataDir(std::string path);

// A pool on conninfo for one command, closed when the last copy of the
// pointer goes.
Result<std::shared_ptr<database::Pool>> OpenPool(const Context& ctx, const std::string& conninfo);

// Now in UTC for folder names that keep an older copy: 20240131T235959Z.
std::string FolderStamp();

}  // namespace orvane::ctl::pgnode
