#pragma once
// Running PostgreSQL's own programs for the test servers (postgres.cpp,
// replication.cpp). Failures to start anything throw std::runtime_error.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing::pg {

// A PostgreSQL 15 program: $ORVANE_PG_BIN/<tool>, default
// /usr/lib/postgresql/15/bin/<tool>.
std::string pgBin(std::string_view tool);

bool runningAsRoot();

// The PostgreSQL tools refuse to run as root; run them as postgres then.
std::vector<std::string> asServerUser(std::vector<std::string> argv);

// Runs argv with its output appended to logFile; returns the exit status.
int run(const std::vector<std::string>& argv, const std::string& logFile);

// The whole file; "" when it cannot be read.
std::string readLog(const std::string& path);

// Hands a folder made by the tests to user postgres when running as root.
void giveToServerUser(const std::string& dir);

// A process that runs the shell script once the returned pipe end is
// closed, which happens when its owner closes it or the test process dies:
// the servers a test started are stopped even after a crash.
struct Watchdog {
  int Fd = -1;
  pid_t Pid = -1;
  // Closes the pipe and waits for the script to finish.
  void Finish();
};
Watchdog startWatchdog(const std::string& script);

}  // namespace orvane::testing::pg
