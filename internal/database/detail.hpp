#pragma once
// Internals of the database package shared by its .cpp files and its tests.
// Not for other packages.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/database/embedded.hpp"

struct pg_result;  // libpq's PGresult

namespace orvane::database::detail {

// Owns one PGresult.
struct ResultHandle {
  explicit ResultHandle(pg_result* r) : res(r) {}
  ~ResultHandle();
  ResultHandle(const ResultHandle&) = delete;
  ResultHandle& operator=(const ResultHandle&) = delete;
  pg_result* res;
};

inline constexpr size_t kDefaultMaxConns = 8;
inline constexpr std::chrono::nanoseconds kMaxConnLifetime = std::chrono::minutes(30);

// A parsed connection string: the libpq keywords and values to connect with
// (our session settings already added) and the pool's own settings.
struct ConnConfig {
  std::vector<std::pair<std::string, std::string>> Params;
  size_t MaxConns = kDefaultMaxConns;
  std::chrono::nanoseconds MaxConnLifetime = kMaxConnLifetime;
};

// Parses a keyword/value or URL connection string. The pool's own keys
// (pool_max_conns, pool_max_conn_lifetime) are taken out before libpq sees
// the rest; the lifetime is always kMaxConnLifetime.
Result<ConnConfig> parseConnString(std::string_view connString);

// A pool without the first connection that Open makes. Fails when the
// settings are unusable.
Result<std::shared_ptr<Pool>> newPool(ConnConfig cfg);

// What a statement does to the transaction state, judged by its first words.
enum class TxControl {
  None,   // an ordinary statement
  Begin,  // BEGIN, START TRANSACTION
  End,    // COMMIT, END, ROLLBACK, ABORT, PREPARE TRANSACTION
  Other,  // SAVEPOINT, RELEASE, ROLLBACK TO, COMMIT/ROLLBACK PREPARED
};
TxControl classifyStatement(std::string_view sql);

// ---- migrations ----

struct Migration {
  int64_t Version = 0;
  std::string Name;
  std::string Up;
  std::string Down;
};

inline constexpr std::string_view kUpMarker = "-- +migrate Up";
inline constexpr std::string_view kDownMarker = "-- +migrate Down";
inline constexpr std::string_view kVersionTable = "orvane_schema_migrations";
// Session-level advisory lock held by a migration run.
inline constexpr int64_t kMigrationLockKey = 0x6f7276616e65;  // "orvane"

// Splits each file into its upward and downward blocks; sorted by version.
Result<std::vector<Migration>> parseMigrations(std::span<const EmbeddedFile> files);
// Applies every migration above the highest applied version, each in its
// own transaction together with its version row, under the advisory lock.
Status migrateUp(const Context& ctx, Pool& pool, std::span<const Migration> migrations);
// Rolls back the highest applied version only.
Status migrateDown(const Context& ctx, Pool& pool, std::span<const Migration> migrations);
// Rolls back every applied version, then drops the version table.
Result<std::vector<std::string>> migrateDownAll(const Context& ctx, Pool& pool,
                                                std::span<const Migration> migrations);

}  // namespace orvane::database::detail
