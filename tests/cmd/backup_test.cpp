// orvane-ctl backup and restore end to end: a real PostgreSQL, and the
// node's folders as test folders mounted over /etc/orvane and
// /var/lib/orvane.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/context.hpp"
#include "tests/support/mountns.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// A node's two folders.
struct Node {
  TempDir etc{"orvane-etc"}, lib{"orvane-lib"};
  FixedPaths Paths() const {
    FixedPaths p;
    p.Add("/etc/orvane", etc.Path()).Add("/var/lib/orvane", lib.Path());
    return p;
  }
};

RunResult ctl(std::vector<std::string> args, const std::string& dsn, const FixedPaths& paths) {
  args.insert(args.begin(), BinaryPath("orvane-ctl"));
  auto r = RunProgram({.Argv = args, .Env = {{"ORVANE_DB_URL", dsn}}, .Paths = paths}, std::chrono::seconds(120));
  if (!r) {
    ADD_FAILURE() << "orvane-ctl did not run: " << r.error().Text();
    return {};
  }
  return *r;
}

void put(const std::string& path, const std::string& content, mode_t mode, const char* owner = "root",
         const char* group = "root") {
  WriteFile(path, content);
  auto r = RunProgram({.Argv = {"chown", "-h", fmt::format("{}:{}", owner, group), path}});
  ASSERT_TRUE(r && r->Status.Code == 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void folder(const std::string& path, mode_t mode, const char* owner = "root", const char* group = "root") {
  fs::create_directories(path);
  auto r = RunProgram({.Argv = {"chown", fmt::format("{}:{}", owner, group), path}});
  ASSERT_TRUE(r && r->Status.Code == 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // after chown, which clears set-ID bits
}

// Every entry below root: relative path → type, mode, owner, content.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  auto describe = [](const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("missing");
    std::string what = S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link " + fs::read_symlink(p).string()
                                                                           : "file " + ReadFile(p);
    return fmt::format("{:o} {}:{} {}", st.st_mode & 07777, st.st_uid, st.st_gid, what);
  };
  out["."] = describe(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[fs::relative(e.path(), root).string()] = describe(e.path().string());
  }
  return out;
}

std::string queryText(TestDatabase& db, const std::string& sql) {
  auto r = db.Pool()->QueryRow(Context::Background(), sql);
  if (!r) return "error: " + r.error().Text();
  return std::string(r->Text(0));
}

const std::string kBlob = std::string(64, 'b');
const std::string kDomains = "SELECT coalesce(string_agg(name || ':' || active, ',' ORDER BY name), '') FROM domains";
const std::string kMessages =
    "SELECT coalesce(string_agg(blob_id || ':' || recipient, ',' ORDER BY id), '') FROM quarantine_messages";

// A node with a database and files of every kind, owners and modes.
struct Source {
  TestDatabase db;
  Node node;

  Source() {
    const auto& etc = node.etc;
    const auto& lib = node.lib;
    folder(etc.Path(), 0755, "daemon", "daemon");
    folder(etc / "secret", 0700, "daemon", "daemon");
    put(etc / "secret/session.key", std::string("\x01\x02secret\0bytes", 14), 0600, "daemon", "daemon");
    folder(etc / "dkim", 02750, "daemon", "daemon");
    put(etc / "dkim/example.org.s1.key", "-----BEGIN PRIVATE KEY-----\nk\n-----END PRIVATE KEY-----\n", 0640,
        "daemon", "daemon");
    folder(etc / "postfix.d", 0750);
    put(etc / "postfix.d/relay_domains", "example.org\n", 0640);
    fs::create_symlink("secret/session.key", etc / "session.link");
    folder(lib.Path(), 0700, "daemon", "daemon");
    put(lib / "setup.json", "{\"completed\":true}", 0600, "daemon", "daemon");
    folder(lib / "quarantine", 0750, "daemon", "daemon");
    put(lib / ("quarantine/" + kBlob + ".eml"), "Subject: held\r\n\r\nbody\r\n", 0600, "daemon", "daemon");

    for (const std::string& sql : std::vector<std::string>{
             "INSERT INTO domains (name, active) VALUES ('example.org', true), ('example.net', false)",
          "INSERT INTO quarantine_messages (blob_id, sender, recipient, node_id) VALUES ('" + kBlob +
              "', 's@example.net', 'r@example.org', 'local')"}) {
      auto r = db.Pool()->Exec(Context::Background(), sql);
      EXPECT_TRUE(r) << r.error().Text();
    }
  }
};

class BackupRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces and chown need root";
  }
};

TEST_F(BackupRestore, RoundTripGivesSameRowsFilesOwnersAndModes) {
  Source src;
  TempDir out;
  const std::string dir = out / "backup";
  auto b = ctl({"backup", dir}, src.db.DSN(), src.node.Paths());
  ASSERT_EQ(b.Status.Code, 0) << b.Stderr;
  EXPECT_TRUE(b.Stdout.starts_with("backup written to " + dir + ": database dump (")) << b.Stdout;
  EXPECT_NE(b.Stdout.find(", 5 files ("), std::string::npos) << b.Stdout;
  EXPECT_EQ(b.Stderr, "");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string manifest = ReadFile(dir + "/manifest.json");
  for (const std::string& p : std::vector<std::string>{"/etc/orvane/secret/session.key", "/etc/orvane/dkim", "/var/lib/orvane/setup.json",
                              "/var/lib/orvane/quarantine/" + kBlob + ".eml"}) {
    EXPECT_NE(manifest.find("\"path\": \"" + p + "\""), std::string::npos) << p << "\n" << manifest;
  }
  EXPECT_NE(manifest.find("\"mode\": \"2750\""), std::string::npos) << manifest;
  // The copies are the invoking user's alone, whatever the originals' modes.
  ASSERT_EQ(::stat((dir + "/files/etc/orvane/postfix.d/relay_domains").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The node of the backup still holds its data: refused without --force.
  Node again;
  auto refused = ctl({"restore", dir}, src.db.DSN(), again.Paths());
  EXPECT_EQ(refused.Status.Code, 1);
  EXPECT_EQ(refused.Stderr, "restore: the database already holds Orvane data (3 rows); --force replaces it\n");
  EXPECT_TRUE(fs::is_empty(again.etc.Path()));

  // A fresh install: migrated, empty database and empty folders.
  TestDatabase freshDB;
  Node fresh;
  auto r = ctl({"restore", dir}, freshDB.DSN(), fresh.Paths());
  ASSERT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  EXPECT_NE(r.Stdout.find("restored the database and 5 files from " + dir), std::string::npos) << r.Stdout;
  // No systemd here: the operator is told.
  EXPECT_NE(r.Stdout.find("restart the services"), std::string::npos) << r.Stdout;

  EXPECT_EQ(queryText(freshDB, kDomains), "example.net:false,example.org:true");
  EXPECT_EQ(queryText(freshDB, kMessages), kBlob + ":r@example.org");
  EXPECT_EQ(snapshot(fresh.etc.Path()), snapshot(src.node.etc.Path()));
  EXPECT_EQ(snapshot(fresh.lib.Path()), snapshot(src.node.lib.Path()));

  // Now that node is set up; --force replaces it all the same.
  auto second = ctl({"restore", dir}, freshDB.DSN(), fresh.Paths());
  EXPECT_EQ(second.Status.Code, 1);
  EXPECT_TRUE(second.Stderr.starts_with("restore: the database already holds Orvane data")) << second.Stderr;
  ASSERT_TRUE(freshDB.Pool()->Exec(Context::Background(), "DELETE FROM domains WHERE name = 'example.net'"));
  WriteFile(fresh.etc / "secret/session.key", "changed since");
  auto forced = ctl({"restore", "--force", dir}, freshDB.DSN(), fresh.Paths());
  ASSERT_EQ(forced.Status.Code, 0) << forced.Stderr;
  EXPECT_EQ(queryText(freshDB, kDomains), "example.net:false,example.org:true");
  EXPECT_EQ(snapshot(fresh.etc.Path()), snapshot(src.node.etc.Path()));
}

struct Tamper {
  std::string name;
  std::function<void(const std::string& dir)> change;
  std::string err;
};

void replaceIn(const std::string& path, const std::string& from, const std::string& to) {
  std::string s = ReadFile(path);
  auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  WriteFile(path, s);
}

TEST_F(BackupRestore, TamperedBackupIsRefusedBeforeAnythingChanges) {
  Source src;
  TempDir out;
  const std::string good = out / "good";
  auto b = ctl({"backup", good}, src.db.DSN(), src.node.Paths());
  ASSERT_EQ(b.Status.Code, 0) << b.Stderr;

  const std::vector<Tamper> cases = {
      {"CopyChanged",
       [](const std::string& d) { WriteFile(d + "/files/etc/orvane/secret/session.key", "another key"); },
       "restore: the copy of /etc/orvane/secret/session.key does not match the manifest (size or SHA-256 differs)\n"},
      {"CopyMissing", [](const std::string& d) { fs::remove(d + "/files/var/lib/orvane/setup.json"); },
       "restore: open " + std::string("{dir}") + "/files/var/lib/orvane/setup.json: no such file or directory\n"},
      {"DumpChanged",
       [](const std::string& d) { std::ofstream(d + "/database.dump", std::ios::app) << "x"; },
       "restore: {dir}/database.dump does not match the manifest (size or SHA-256 differs)\n"},
      {"ManifestMissing", [](const std::string& d) { fs::remove(d + "/manifest.json"); },
       "restore: {dir}/manifest.json is missing: {dir} holds no complete backup\n"},
      {"PathLeavesTheFolders",
       [](const std::string& d) {
         replaceIn(d + "/manifest.json", "\"/var/lib/orvane/setup.json\"", "\"/var/lib/orvane/../../../etc/cron.d/x\"");
       },
       "restore: manifest: \"/var/lib/orvane/../../../etc/cron.d/x\" is not a path below /etc/orvane or "
       "/var/lib/orvane\n"},
      {"FileUnderALinkItPutsBack",
       [](const std::string& d) {
         replaceIn(d + "/manifest.json", "\"/var/lib/orvane/setup.json\"", "\"/etc/orvane/session.link/x\"");
       },
       "restore: manifest: the folder of /etc/orvane/session.link/x is not listed before it\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = out / fmt::format("case{}", n++);
    fs::copy(good, dir, fs::copy_options::recursive);
    c.change(dir);
    TestDatabase target;
    Node node;
    auto r = ctl({"restore", dir}, target.DSN(), node.Paths());
    EXPECT_EQ(r.Status.Code, 1);
    std::string want = c.err;
    for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir);
    EXPECT_EQ(r.Stderr, want);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_TRUE(fs::is_empty(node.etc.Path()));
    EXPECT_TRUE(fs::is_empty(node.lib.Path()));
    EXPECT_EQ(queryText(target, kDomains), "");
  }
}

TEST_F(BackupRestore, RefusedOrFailedBackupLeavesNoBackupBehind) {
  Source src;
  TempDir out;
  const std::string unreachable = "host=127.0.0.1 port=1 user=postgres dbname=orvane sslmode=disable connect_timeout=5";
  struct Case {
    std::string name;
    bool existing;     // DIR made beforehand (with a file in it when notEmpty)
    bool notEmpty;
    bool reachable;
    std::string errStart;
  };
  const std::vector<Case> cases = {
      {"NotEmpty", true, true, true, "backup: {dir} exists and is not empty; give a new or empty folder\n"},
      {"DumpFailsInNewFolder", false, false, false, "backup: pg_dump: exit status 1 (pg_dump: error: "},
      {"DumpFailsInEmptyFolder", true, false, false, "backup: pg_dump: exit status 1 (pg_dump: error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = out / c.name;
    if (c.existing) fs::create_directory(dir);
    if (c.notEmpty) WriteFile(dir + "/keep", "mine");
    auto r = ctl({"backup", dir}, c.reachable ? src.db.DSN() : unreachable, src.node.Paths());
    EXPECT_EQ(r.Status.Code, 1);
    EXPECT_EQ(r.Stdout, "");
    std::string want = c.errStart;
    for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir);
    EXPECT_TRUE(r.Stderr.starts_with(want)) << r.Stderr;
    EXPECT_FALSE(fs::exists(dir + "/manifest.json"));
    if (c.notEmpty) {
      EXPECT_EQ(ReadFile(dir + "/keep"), "mine");
    } else if (c.existing) {
      EXPECT_TRUE(fs::is_empty(dir));
    } else {
      EXPECT_FALSE(fs::exists(dir));
    }
    if (!c.reachable) {
      EXPECT_TRUE(r.Stderr.ends_with("backup: failed; nothing was kept in " + dir + "\n")) << r.Stderr;
    }
  }
}

}  // namespace
}  // namespace orvane::testing
