#pragma once
// PostgreSQL for tests: a server the tests may use as superuser, and fresh
// databases on it (migrated or empty) that are dropped again afterwards.
// Failures to set these up throw std::runtime_error, failing the test.
#include <memory>
#include <string>
#include <string_view>

#include "internal/database/database.hpp"

namespace orvane::testing {

// A private PostgreSQL 15 server in a temporary folder, started by pg_ctl on
// a free loopback port with its Unix socket in that folder; run as user
// postgres when the tests run as root. Its cluster is a copy of one made by
// initdb and holding the migrated template, prepared once and kept in /tmp.
// A watchdog process stops the server and removes the folder when this
// object goes away or the test process dies.
class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Superuser connection string for the "postgres" database.
  const std::string& DSN() const { return dsn_; }
  // Stops the server (fast shutdown: sessions are ended) / starts it again
  // on the same port and socket folder.
  void Stop();
  void Start();
  // Freezes every process of the server with SIGSTOP / thaws it with
  // SIGCONT: a server that hangs instead of refusing (connections are still
  // accepted by the kernel, nothing answers).
  void Pause();
  void Resume();

 private:
  explicit PostgresServer(bool fromGolden);
  static std::string goldenCluster();
  std::string dir_, data_, dsn_;
  int port_ = 0;
  int watchdogFd_ = -1;
  int watchdogPid_ = -1;
  bool paused_ = false;
};

// Connection string of a server the tests may use as superuser: $ORVANE_TEST_PG
// when set, otherwise a PostgresServer started once per test process.
std::string TestServerDSN();

// serverDSN (either form) pointed at another database.
std::string DSNForDatabase(const std::string& serverDSN, std::string_view dbname);

// A fresh database cloned from a template that carries every embedded
// migration (built once per server and migration set, safe against
// parallel test processes). Dropped in the destructor.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DSN() const { return dsn_; }
  // A pool on this database, opened on first use and closed with it.
  std::shared_ptr<database::Pool> Pool();

 protected:
  explicit TestDatabase(bool migrated);

 private:
  std::string server_, name_, dsn_;
  std::shared_ptr<database::Pool> pool_;
};

// The same, but empty: for migration tests.
class EmptyDatabase : public TestDatabase {
 public:
  EmptyDatabase() : TestDatabase(false) {}
};

}  // namespace orvane::testing
