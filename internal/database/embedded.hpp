#pragma once
// The SQL migration files compiled into the programs (generated at build time
// from internal/database/migrations/*.sql, sorted by file name).
#include <string_view>
#include <vector>

namespace orvane::database {

struct EmbeddedFile {
  std::string_view Name;     // e.g. "0001_init.sql"
  std::string_view Content;  // the file's bytes, unchanged
};

const std::vector<EmbeddedFile>& EmbeddedMigrations();

}  // namespace orvane::database
