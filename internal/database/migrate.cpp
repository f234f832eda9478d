// The migration runner: numbered SQL files compiled into the programs, each
// with an upward and a downward block. Applied versions are recorded in
// orvane_schema_migrations; a session-level advisory lock keeps two programs
// migrating the same database at once from interleaving.
#include "internal/database/migrate.hpp"

#include "internal/platform/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/database/detail.hpp"

namespace orvane::database {

namespace detail {

namespace {

// IF NOT EXISTS lets every run issue this. The primary key on version refuses a second row for a
// version already recorded.
const std::string kCreateVersionTable = fmt::format(
    "CREATE TABLE IF NOT EXISTS {} (version BIGINT PRIMARY KEY, "
    "applied_at TIMESTAMPTZ NOT NULL DEFAULT now())",
    kVersionTable);
// COALESCE turns an empty table into 0. migrateUp reads 0 as nothing applied, and migrateDown
// refuses to act on it.
const std::string kCurrentVersion = fmt::format("SELECT COALESCE(max(version), 0) FROM {}", kVersionTable);
const std::string kInsertVersion = fmt::format("INSERT INTO {} (version) VALUES ($1)", kVersionTable);
const std::string kDeleteVersion = fmt::format("DELETE FROM {} WHERE version = $1", kVersionTable);
const std::string kDropVersionTable = fmt::format("DROP TABLE IF EXISTS {}", kVersionTable);
// A session-level lock waits until any other session holding the same key releases it. It belongs
// to the connection that took it, so the unlock must run on that same connection.
constexpr std::string_view kLock = "SELECT pg_advisory_lock($1)";
constexpr std::string_view kUnlock = "SELECT pg_advisory_unlock($1)";

// Runs fn on one session holding the migration lock, with the version
// table in place and the highest applied version at hand.
Status withMigrationLock(const Context& ctx, Pool& pool, const std::function<Status(Conn&, int64_t)>& fn) {
  // WithConn keeps the lock, the version read and every migration on one session, which a
  // session-level lock requires.
  return pool.WithConn(ctx, [&](Conn& c) -> Status {
    if (auto r = c.Exec(ctx, kLock, {kMigrationLockKey}); !r) {
      return Fail(r.error().Wrap("acquire migration lock"));
    }
    // The steps after locking sit in a lambda so the unlock below runs whatever they return. If
    // the lock itself failed, we return earlier and send no unlock.
    auto run = [&]() -> Status {
      if (auto r = c.Exec(ctx, kCreateVersionTable); !r) {
        return Fail(r.error().Wrapf("create {}", kVersionTable));
      }
      auto cur = c.QueryRow(ctx, kCurrentVersion);
      if (!cur) return Fail(cur.error().Wrap("read schema version"));
      return fn(c, cur->Int64(0));
    };
    Status st = run();
    // If this fails the connection is gone, and the lock with it.
    (void)c.Exec(ctx, kUnlock, {kMigrationLockKey});
    return st;
  });
}

}  // namespace

// The version is the file name's leading decimal digits, so "0001_init.sql" gives 1. The cap of 18
// digits keeps std::stoll inside int64_t, whose largest value has 19 digits.
Result<std::vector<Migration>> parseMigrations(std::span<const EmbeddedFile> files) {
  std::vector<Migration> out;
  for (const EmbeddedFile& f : files) {
    Migration m;
    m.Name = std::string(f.Name);
    size_t digits = 0;
    while (digits < f.Name.size() && std::isdigit(static_cast<unsigned char>(f.Name[digits]))) ++digits;
    if (digits == 0 || digits > 18) return Failf("migration {}: name does not start with a version number", f.Name);
    m.Version = std::stoll(std::string(f.Name.substr(0, digits)));

    // Lines up to the Up marker are ignored; the Down block runs to the end.
    enum { Before, InUp, InDown } where = Before;
    bool sawUp = false, sawDown = false;
    std::string_view rest = f.Content;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // The line keeps its '\n' so each block keeps the file's line breaks. A last line with no
      // newline is taken whole.
      std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
      rest.remove_prefix(line.size());
      // A marker must be the whole line after trimming, not text inside a longer line.
      std::string_view t = TrimSpace(line.substr(0, line.find('\n')));
      if (t == kUpMarker) {
        // Up must appear exactly once and come first. Down must appear exactly once and follow it.
        // Lines before Up are dropped.
        if (sawUp || sawDown) return Failf("migration {}: misplaced {} line", f.Name, Quote(kUpMarker));
        sawUp = true;
        where = InUp;
        continue;
      }
      if (t == kDownMarker) {
        if (!sawUp || sawDown) return Failf("migration {}: misplaced {} line", f.Name, Quote(kDownMarker));
        sawDown = true;
        where = InDown;
        continue;
      }
      if (where == InUp) m.Up.append(line);
      if (where == InDown) m.Down.append(line);
    }
    if (!sawUp) return Failf("migration {}: no {} line", f.Name, Quote(kUpMarker));
    if (!sawDown) return Failf("migration {}: no {} line", f.Name, Quote(kDownMarker));
    out.push_back(std::move(m));
  }
  // Sorting makes migrateUp apply files in ascending version whatever order they came in. It also
  // puts equal versions side by side, so "01_a.sql" and "1_b.sql" (both 1) are caught below.
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.Version < b.Version; });
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].Version == out[i - 1].Version) {
      return Failf("migrations {} and {} have the same version", out[i - 1].Name, out[i].Name);
    }
  }
  return out;
}

Status migrateUp(const Context& ctx, Pool& pool, std::span<const Migration> migrations) {
  return withMigrationLock(ctx, pool, [&](Conn& c, int64_t current) -> Status {
    for (const Migration& m : migrations) {
      // Only versions above the highest recorded one run. A file numbered below it that was never
      // applied is skipped.
      if (m.Version <= current) continue;
      // The script and its version row share one transaction, so both land or neither does.
      // Migrations committed before a failure stay applied, and the loop stops at the failure.
      auto st = c.Tx(ctx, [&](Conn& tx) -> Status {
        if (auto s = tx.ExecScript(ctx, m.Up); !s) return s;
        if (auto r = tx.Exec(ctx, kInsertVersion, {m.Version}); !r) return Fail(r.error());
        return Ok();
      });
      if (!st) return Fail(st.error().Wrapf("migration {}", m.Name));
    }
    return Ok();
  });
}

namespace {

// Rolls back the applied version `current` on c, which holds the lock.
Result<std::string> rollBack(const Context& ctx, Conn& c, int64_t current, std::span<const Migration> migrations) {
  // rollBack needs the file whose version equals the recorded one. Without that file there is no
  // Down block to run, so it fails.
  auto it = std::find_if(migrations.begin(), migrations.end(),
                         [&](const Migration& m) { return m.Version == current; });
  if (it == migrations.end()) return Failf("no migration file for applied version {}", current);
  const Migration& m = *it;
  auto st = c.Tx(ctx, [&](Conn& tx) -> Status {
    if (auto s = tx.ExecScript(ctx, m.Down); !s) return s;
    if (auto r = tx.Exec(ctx, kDeleteVersion, {m.Version}); !r) return Fail(r.error());
    return Ok();
  });
  if (!st) return Fail(st.error().Wrapf("rollback {}", m.Name));
  return m.Name;
}

}  // namespace

Status migrateDown(const Context& ctx, Pool& pool, std::span<const Migration> migrations) {
  return withMigrationLock(ctx, pool, [&](Conn& c, int64_t current) -> Status {
    // A current version of 0 means the table is empty or was just created.
    if (current == 0) return Failf("no migration to roll back");
    if (auto r = rollBack(ctx, c, current, migrations); !r) return Fail(r.error());
    return Ok();
  });
}

Result<std::vector<std::string>> migrateDownAll(const Context& ctx, Pool& pool,
                                                std::span<const Migration> migrations) {
  std::vector<std::string> done;
  auto st = withMigrationLock(ctx, pool, [&](Conn& c, int64_t current) -> Status {
    // The version is read again after each rollback instead of walking the file list, so only
    // recorded versions are undone. With 1 and 3 applied: undo 3, read 1, undo 1, read 0, stop. On
    // a failure the names gathered so far are not returned.
    while (current > 0) {
      auto name = rollBack(ctx, c, current, migrations);
      if (!name) return Fail(name.error());
      done.push_back(std::move(*name));
      auto cur = c.QueryRow(ctx, kCurrentVersion);
      if (!cur) return Fail(cur.error().Wrap("read schema version"));
      current = cur->Int64(0);
    }
    // The table is dropped only after every recorded version has been rolled back.
    if (auto r = c.Exec(ctx, kDropVersionTable); !r) return Fail(r.error().Wrapf("drop {}", kVersionTable));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return done;
}

}  // namespace detail

namespace {

// The runner over the embedded files, on a pool of its own.
Status runEmbedded(const Context& ctx, std::string connString, bool up) {
  // An empty connection string means the usual rule of ConnStringFromEnv.
  if (connString.empty()) connString = ConnStringFromEnv();
  auto pool = Open(ctx, connString);
  // Only the upward run prefixes the open error. The downward run returns Open's error as it is.
  if (!pool) return Fail(up ? pool.error().Wrap("open db for migrate") : pool.error());
  auto migrations = detail::parseMigrations(EmbeddedMigrations());
  // A parse failure becomes the status without touching the database. In every case the pool is
  // closed before returning.
  Status st = !migrations ? Status(Fail(migrations.error()))
              : up        ? detail::migrateUp(ctx, **pool, *migrations)
                          : detail::migrateDown(ctx, **pool, *migrations);
  (*pool)->Close();
  return st;
}

// mkdir -p: every missing component is made with the given mode.
Status mkdirAll(const std::string& dir, mode_t mode) {
  // An existing directory succeeds at once. An existing non-directory fails with ENOTDIR.
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return Ok();
    return Failf("mkdir {}: {}", dir, ErrnoText(ENOTDIR));
  }
  size_t pos = 0;
  for (;;) {
    // Searching from pos + 1 steps past a leading '/'. "/a/b" tries "/a" and then "/a/b"; "a/b"
    // tries "a" and then "a/b". An empty part is skipped.
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0) {
      if (errno != EEXIST) return Failf("mkdir {}: {}", part, ErrnoText(errno));
      // EEXIST is accepted only when the path is a directory, including one another process just
      // made.
      if (::stat(part.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) {
        return Failf("mkdir {}: {}", part, ErrnoText(ENOTDIR));
      }
    }
    if (pos == std::string::npos) break;
  }
  // A final stat confirms the whole path is a directory. An empty dir fails here.
  if (::stat(dir.c_str(), &sb) != 0) return Failf("mkdir {}: {}", dir, ErrnoText(errno));
  if (!S_ISDIR(sb.st_mode)) return Failf("mkdir {}: {}", dir, ErrnoText(ENOTDIR));
  return Ok();
}

Status writeFile(const std::string& path, std::string_view content, mode_t mode) {
  // O_TRUNC overwrites an existing file. mode, narrowed by the umask, applies only when the file
  // is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Failf("open {}: {}", path, ErrnoText(errno));
  while (!content.empty()) {
    // write may take fewer bytes than asked, so the loop writes the rest. EINTR retries.
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Failf("write {}: {}", path, ErrnoText(e));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // A failed close is reported as a failed write of the file.
  if (::close(fd) != 0) return Failf("close {}: {}", path, ErrnoText(errno));
  return Ok();
}

}  // namespace

Status Migrate(const Context& ctx, std::string connString) { return runEmbedded(ctx, std::move(connString), true); }

Status MigrateDown(const Context& ctx, std::string connString) {
  return runEmbedded(ctx, std::move(connString), false);
}

// This is separate from runEmbedded because it returns the names of the rolled-back migrations,
// newest first.
Result<std::vector<std::string>> MigrateDownAll(const Context& ctx, std::string connString) {
  if (connString.empty()) connString = ConnStringFromEnv();
  auto pool = Open(ctx, connString);
  if (!pool) return Fail(pool.error());
  auto migrations = detail::parseMigrations(EmbeddedMigrations());
  if (!migrations) {
    (*pool)->Close();
    return Fail(migrations.error());
  }
  auto done = detail::migrateDownAll(ctx, **pool, *migrations);
  (*pool)->Close();
  return done;
}

Status CopyEmbeddedMigrationsTo(const std::string& dir) {
  // Directories are made 0755 and files 0644. Files of the same name already there are
  // overwritten.
  if (auto st = mkdirAll(dir, 0755); !st) return st;
  for (const EmbeddedFile& f : EmbeddedMigrations()) {
    // The join avoids a doubled '/' when dir already ends with one.
    std::string path = dir.empty() || dir.back() == '/' ? dir + std::string(f.Name) : dir + "/" + std::string(f.Name);
    if (auto st = writeFile(path, f.Content, 0644); !st) return st;
  }
  return Ok();
}

}  // namespace orvane::database
