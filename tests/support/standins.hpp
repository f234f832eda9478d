#pragma once
// Recording stand-ins for the outside programs the code runs (sendmail,
// postmap, postconf, sudo, systemctl, postqueue, journalctl, apt-get, apt,
// systemd-run, setsid, ...). Each stand-in is a small /bin/sh script in a
// temporary bin folder that is put first on PATH while the StandIns object
// lives. A call records its program name, arguments, standard input,
// environment and working directory, then prints the chosen output and exits
// with the chosen status.
//
//   testing::StandIns bin;
//   bin.Add("postmap", {.ExitCode = 1, .Stderr = "postmap: fatal: bad\n"});
//   ... code under test ...
//   auto calls = bin.CallsTo("postmap");
//   EXPECT_EQ(calls.at(0).Argv(), (std::vector<std::string>{"postmap", "hash:/x/transport"}));
//
// Changing PATH affects the whole process: use one StandIns at a time, and
// create and destroy it while no other thread reads the environment.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

struct Call {
  std::string Program;            // the name the stand-in was added under
  std::vector<std::string> Args;  // argv[1..]
  std::string Stdin;              // everything it read from standard input
  std::vector<std::string> Env;   // its environment, one "K=V" per entry
  std::string Dir;                // its working directory
  bool Finished = false;          // false while it still runs (or was killed)

  // Program followed by Args.
  std::vector<std::string> Argv() const;
  // The value of an environment variable; "" when it is not set.
  std::string Getenv(std::string_view key) const;
  // "program arg1 arg2" with every word quoted, for failure messages.
  std::string Line() const;
};

struct Behavior {
  int ExitCode = 0;
  std::string Stdout{};
  std::string Stderr{};
  // Shell lines run after the call was recorded and the output printed, with
  // the call's arguments in "$@"; e.g. "sleep 30", or a `case "$2" in` that
  // answers differently per argument. It may `exit` with its own status.
  std::string Script{};
};

class StandIns {
 public:
  StandIns();
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // Installs (or replaces) the stand-in for `name`.
  void Add(const std::string& name, const Behavior& behavior = {});

  const std::string& BinDir() const { return bin_; }
  // Full path of the stand-in for `name`.
  std::string PathOf(const std::string& name) const { return bin_ + "/" + name; }
  // Where the calls are recorded, for readers outside this process: one
  // folder per call named 0, 1, ... holding "program", "argc", "arg1"...,
  // "stdin", "env", "dir", and "done" once the call has finished.
  const std::string& CallsDir() const { return log_; }

  // Every recorded call, in the order the calls started.
  std::vector<Call> Calls() const;
  std::vector<Call> CallsTo(const std::string& name) const;
  // Forgets the calls recorded so far.
  void Clear();
  // Waits until `name` has finished recording at least `count` calls (for
  // programs started without waiting); false when `limit` passed first.
  bool WaitForCalls(const std::string& name, size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::string root_, bin_, log_;
  bool hadPath_ = false;
  std::string oldPath_;
};

}  // namespace orvane::testing
