#pragma once
// Schema migrations: the numbered SQL files compiled into the programs, applied
// in name order under a PostgreSQL advisory lock, each file in one transaction.
#include <string>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/errors.hpp"

namespace orvane::database {

// Applies every embedded migration newer than the highest one applied.
Status Migrate(const Context& ctx, std::string connString);
// Rolls back only the highest applied migration; an error when none is.
Status MigrateDown(const Context& ctx, std::string connString);
// Rolls back every applied migration, newest first, each in its own
// transaction, then drops the version table, so nothing the migrations made
// is left; other objects in the database are not touched. Returns the names
// of the migrations rolled back, in that order (none for a database without
// them).
Result<std::vector<std::string>> MigrateDownAll(const Context& ctx, std::string connString);
// Writes the embedded migration files into dir (created with mode 0755 when
// missing), each with mode 0644, in name order; stops at the first error.
Status CopyEmbeddedMigrationsTo(const std::string& dir);

}  // namespace orvane::database
