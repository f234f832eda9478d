// orvane-ctl setup and nuke end to end: the real programs in private mount
// namespaces, setup compared with what a real orvane-api writes for the same
// input, nuke on the files a real orvane-api generated and a real database.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "internal/database/embedded.hpp"
#include "internal/platform/context.hpp"
#include "tests/support/apiserver.hpp"
#include "tests/support/mountns.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "a long passphrase";

// Prepends the orvane-ctl binary. By default the DSN points at a port that refuses connections, so
// commands that need no database run without one. When the program cannot run at all, this records
// a failure and returns an empty RunResult, so the caller's checks fail instead of crashing.
RunResult ctl(std::vector<std::string> args, const FixedPaths& paths, std::optional<std::string> stdinText = {},
              const std::string& dsn = "host=127.0.0.1 port=1 connect_timeout=5") {
  args.insert(args.begin(), BinaryPath("orvane-ctl"));
  auto r = RunProgram({.Argv = args, .Env = {{"ORVANE_DB_URL", dsn}}, .Stdin = std::move(stdinText), .Paths = paths},
                      std::chrono::seconds(120));
  if (!r) {
    ADD_FAILURE() << "orvane-ctl did not run: " << r.error().Text();
    return {};
  }
  return *r;
}

void chownTo(const std::string& path, const char* who) {
  // The ASSERT returns only from this helper.
  auto r = RunProgram({.Argv = {"chown", who, path}});
  ASSERT_TRUE(r && r->Status.Code == 0) << path;
}

// setup.json with the values that differ on every run (salt, time) masked.
std::string masked(const std::string& json) {
  // A bcrypt hash at cost 12: 53 characters of salt and digest after the prefix.
  static const std::regex hash(R"re("admin_password_hash": "\$2b\$12\$[./A-Za-z0-9]{53}")re");
  static const std::regex at(R"re("completed_at": "[0-9T:.Z-]+")re");
  // The hash and the time are replaced by fixed tokens, so two setups of the same input compare
  // equal.
  return std::regex_replace(std::regex_replace(json, hash, R"("admin_password_hash": HASH)"), at,
                            R"("completed_at": TIME)");
}

std::string describe(const std::string& p) {
  struct stat st {};
  // lstat, so a symlink is described as a link and not by its target.
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  std::string what = S_ISDIR(st.st_mode)   ? "dir"
                     : S_ISLNK(st.st_mode) ? "link " + fs::read_symlink(p).string()
                                           : "file " + ReadFile(p);
  // Permission bits in octal and numeric owner, such as "600 1:1 file {...". That way a change of
  // mode, owner or content changes the string.
  return fmt::format("{:o} {}:{} {}", st.st_mode & 07777, st.st_uid, st.st_gid, what);
}

// Every entry below each root: path → type, mode, owner, content.
std::map<std::string, std::string> snapshot(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> out;
  for (const auto& root : roots) {
    // The root itself is included, so a change to its own mode or owner shows up too.
    out[root] = describe(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) out[e.path().string()] = describe(e.path().string());
  }
  return out;
}

// Regular files below root, relative.
std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Keeps every entry that is not a directory, symlinks included. symlink_status keeps a link to
    // a directory in the list instead of dropping it.
    if (!fs::is_directory(e.symlink_status())) out.push_back(fs::relative(e.path(), root).string());
  }
  // Sorted, so the result can be compared with fixed vectors.
  std::sort(out.begin(), out.end());
  return out;
}

class CtlSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces and chown need root";
  }
};

TEST_F(CtlSetup, FromFlagsWritesWhatTheAPIWritesAndSignInWorks) {
  // Padded, mixed-case values check that both programs trim and lowercase them the same way.
  const std::string body =
      R"({"admin_email":" Admin@Example.ORG ","admin_password":")" + kPassword +
      R"(","fqdn":" mx1.example.org ","acme_email":"ACME@example.org","first_mail_domain":" example.org "})";
  std::string viaAPI;
  {
    ApiServer api(ApiServerOptions{.DBURL = "host=127.0.0.1 port=1 connect_timeout=1"});
    ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();
    // The owner check on the ctl file expects "1:1", which relies on daemon having uid and gid 1.
    chownTo(api.VarDir(), "daemon:daemon");
    auto r = api.Do("POST", "/api/v1/setup/complete", body);
    ASSERT_EQ(r.Status, 200) << r.Body;
    // Captured before the server goes out of scope.
    viaAPI = describe(api.VarDir() + "/setup.json");
  }

  TempDir lib("orvane-lib"), secrets;
  chownTo(lib.Path(), "daemon:daemon");
  WriteFile(secrets / "password", kPassword + "\n");
  const FixedPaths paths = FixedPaths{}.Add("/var/lib/orvane", lib.Path());
  auto r = ctl({"setup", "--admin-email", " Admin@Example.ORG ", "--fqdn", " mx1.example.org ", "--acme-email",
                "ACME@example.org", "--first-mail-domain", " example.org ", "--password-file", secrets / "password"},
               paths);
  ASSERT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "setup complete: administrator admin@example.org, host name mx1.example.org "
                      "(/var/lib/orvane/setup.json)\n");
  const std::string viaCtl = describe(lib / "setup.json");
  // Same mode, owner (the folder's), keys in order and values; only the
  // hash's salt and the time differ.
  EXPECT_TRUE(viaCtl.starts_with("600 1:1 file {\n")) << viaCtl;
  EXPECT_EQ(masked(viaCtl), masked(viaAPI));
  // Without this check, an unmatched regex would make the equality above compare the raw text and
  // prove nothing about the masks.
  EXPECT_NE(masked(viaCtl), viaCtl) << "hash and time were not found";
  EXPECT_FALSE(fs::exists(lib / "setup.json.tmp"));

  // The hash verifies the password: orvane-api signs in against this file.
  ApiServer node({.DBURL = "host=127.0.0.1 port=1 connect_timeout=1",
                  .Paths = FixedPaths{}.Add("/var/lib/orvane", lib.Path())});
  ASSERT_TRUE(node.WaitReady()) << node.Proc().Stderr();
  // The stored address is lowercased, so a differently cased email still signs in. A password that
  // differs by one character gets 401.
  EXPECT_EQ(node.Do("POST", "/api/v1/auth/login", R"({"email":"ADMIN@example.org","password":")" + kPassword + "\"}")
                .Status,
            200);
  EXPECT_EQ(node.Do("POST", "/api/v1/auth/login", R"({"email":"admin@example.org","password":"a long passphrasf"})")
                .Status,
            401);

  // A second run changes nothing, whoever asks.
  const std::string before = describe(lib / "setup.json");
  // Both the existing administrator and another one are refused with exit 1, and the file stays
  // byte for byte the same.
  for (const char* admin : {"admin@example.org", "other@example.org"}) {
    auto again = ctl({"setup", "--admin-email", admin, "--fqdn", "mx2.example.org", "--acme-email",
                      "acme@example.org", "--password-stdin"},
                     paths, "another long passphrase\n");
    EXPECT_EQ(again.Status.Code, 1) << admin;
    EXPECT_TRUE(again.Stderr.starts_with("setup: this node is already set up (administrator admin@example.org since "))
        << again.Stderr;
    EXPECT_EQ(describe(lib / "setup.json"), before);
  }
}

struct Refused {
  std::string name;
  std::string email, fqdn, acme, password;
};

// The API's reason for the same input, stated by orvane-ctl line by line.
TEST_F(CtlSetup, RefusedInputGivesTheAPIsReasonAndWritesNothing) {
  // One API server serves all cases. Because every case is refused, the final status check also
  // shows that nothing was stored.
  ApiServer api(ApiServerOptions{.DBURL = "host=127.0.0.1 port=1 connect_timeout=1"});
  ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();
  TempDir lib("orvane-lib");
  const FixedPaths paths = FixedPaths{}.Add("/var/lib/orvane", lib.Path());
  // 73 bytes is one past bcrypt's 72-byte input limit, and a 64-character label is one past the
  // DNS limit of 63. TwoBadFields gives a reason of more than one line.
  const std::vector<Refused> cases = {
      {"ShortPassword", "admin@example.org", "mx1.example.org", "acme@example.org", "eleven char"},
      {"SingleLabelHost", "admin@example.org", "localhost", "acme@example.org", kPassword},
      {"EmptyHost", "admin@example.org", "", "acme@example.org", kPassword},
      {"TwoBadFields", "not an address", "mx1.example.org", "acme@", kPassword},
      {"DisplayNameAddress", "Admin <admin@example.org>", "mx1.example.org", "acme@example.org", kPassword},
      {"PasswordOverBcryptLimit", "admin@example.org", "mx1.example.org", "acme@example.org", std::string(73, 'p')},
      {"HostLabelTooLong", "admin@example.org", std::string(64, 'a') + ".example.org", "acme@example.org", kPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Doubled braces are literal braces in fmt. This body has no first_mail_domain.
    const std::string body = fmt::format(R"({{"admin_email":"{}","admin_password":"{}","fqdn":"{}","acme_email":"{}"}})",
                                         c.email, c.password, c.fqdn, c.acme);
    auto http = api.Do("POST", "/api/v1/setup/complete", body);
    ASSERT_EQ(http.Status, 400) << http.Body;
    auto r = ctl({"setup", "--admin-email", c.email, "--fqdn", c.fqdn, "--acme-email", c.acme, "--password-stdin"},
                 paths, c.password + "\n");
    EXPECT_EQ(r.Status.Code, 1) << r.Stderr;
    // {"error":"<reason>"} with the reason's lines, "\n" escaped.
    std::string reason = std::regex_replace(r.Stderr, std::regex("(^|\n)setup: "), "$1");
    reason = std::regex_replace(reason.substr(0, reason.size() - 1), std::regex("\n"), "\\n");
    reason = std::regex_replace(reason, std::regex("\""), "\\\"");
    EXPECT_EQ(http.Body, "{\"error\":\"" + reason + "\"}");
    EXPECT_EQ(r.Stdout, "");
    // A refused setup leaves no file, not even a temporary one.
    EXPECT_TRUE(filesBelow(lib.Path()).empty());
  }
  EXPECT_EQ(api.Do("GET", "/api/v1/setup/status").Body, R"({"admin_email":"","completed":false,"fqdn":""})");
}

struct Usage {
  std::string name;
  std::vector<std::string> args;
  std::string firstLine;
};

// Wrong command lines: exit 2 with the usage, and a password given on the
// command line is refused without being repeated anywhere.
TEST_F(CtlSetup, UsageErrorsNeverEchoAPassword) {
  TempDir lib("orvane-lib");
  const FixedPaths paths = FixedPaths{}.Add("/var/lib/orvane", lib.Path());
  // A distinctive value, so find() detects it in any output.
  const std::string secret = "Sup3rSecretPassphrase";
  const std::string never =
      "setup: the password is never taken from the command line (other users can read it there): use "
      "--password-file, --password-stdin or the prompt";
  const std::vector<Usage> cases = {
      {"PasswordFlag", {"--admin-email", "a@example.org", "--password", secret}, never},
      {"PasswordFlagWithEquals", {"--password=" + secret}, never},
      {"AdminPasswordFlag", {"--admin-password", secret}, never},
      {"BareArgument", {"--admin-email", "a@example.org", secret}, "setup: unexpected argument: give every value with its flag"},
      {"UnknownFlagWithValue", {"--secret=" + secret}, "setup: unknown flag \"--secret\""},
      {"FlagWithoutValue", {"--fqdn"}, "setup: --fqdn needs a value"},
      {"BothPasswordSources", {"--password-stdin", "--password-file", "/x"},
       "setup: --password-file and --password-stdin exclude each other"},
      {"MissingFlagsWithoutTerminal", {"--admin-email", "a@example.org", "--password-stdin"},
       "setup: without a terminal, --admin-email, --fqdn, --acme-email and --password-file or --password-stdin "
       "are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"setup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The secret is also on stdin, so the check below covers an echo from either source.
    auto r = ctl(args, paths, secret + "\n");
    EXPECT_EQ(r.Status.Code, 2);
    // Exit 2, the reason on the first line, then the usage text.
    EXPECT_TRUE(r.Stderr.starts_with(c.firstLine + "\nUsage: orvane-ctl setup ")) << r.Stderr;
    EXPECT_EQ(r.Stderr.find(secret), std::string::npos) << r.Stderr;
    EXPECT_EQ(r.Stdout, "");
    EXPECT_TRUE(filesBelow(lib.Path()).empty());
  }
}

// A node as a real orvane-api leaves it: setup done, a domain with its
// Postfix maps, a DKIM key, the Rspamd files, a quarantined message; beside
// them files of Postfix, Rspamd and apt that are not Orvane's.
class CtlNuke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
    // The distribution's and the administrator's Rspamd files, which nuke must keep.
    fs::create_directories(rspamd / "local.d");
    fs::create_directories(rspamd / "lua.local.d");
    WriteFile(rspamd / "rspamd.conf", "# the distribution's\n.include \"$CONFDIR/common.conf\"\n");
    WriteFile(rspamd / "local.d/own.conf", "# the administrator's own\nfoo = 1;\n");
    for (const char* f : {"master.cf", "dynamicmaps.cf"}) {
      // The host's Postfix files are copied only where they exist.
      if (fs::exists(fs::path("/etc/postfix") / f)) fs::copy_file(fs::path("/etc/postfix") / f, postfix / f);
    }
    if (fs::is_directory("/etc/postfix/dynamicmaps.cf.d")) {
      fs::copy("/etc/postfix/dynamicmaps.cf.d", postfix / "dynamicmaps.cf.d", fs::copy_options::recursive);
    }
    // The host name here is one of the inputs that WithoutConfirmationNothingChanges pipes in as a
    // would-be confirmation.
    WriteFile(postfix / "main.cf", "compatibility_level = 3.6\nmyhostname = gw.example.com\n");
    WriteFile(apt / "50unattended-upgrades", "// the distribution's\n");
    // This apt file is expected to be gone after nuke and 50unattended-upgrades is expected to
    // stay.
    WriteFile(apt / "52orvane-auto-updates", "APT::Periodic::Unattended-Upgrade \"1\";\n");
    WriteFile(etc / "db.conf", "host=/nonexistent dbname=orvane\n");
    // A table of another application, which must survive nuke.
    ASSERT_TRUE(db.Pool()->Exec(Context::Background(), "CREATE TABLE other_app (note text)"));

    for (const char* tool : {"sudo", "systemctl", "postfix"}) bin.Add(tool);
    // The server sees the same path mapping as orvane-ctl, so both work on the same files.
    ApiServer api({.DBURL = db.DSN(), .Paths = Paths()});
    ASSERT_TRUE(api.WaitReady()) << api.Proc().Stderr();
    auto cookie = api.SetupAndSignIn();
    ASSERT_TRUE(cookie) << cookie.error().Text();
    // Each call must return its expected status before the next runs. The domain gets id 1, which
    // the DKIM call then uses.
    for (const auto& [method, path, body, status] : std::vector<std::tuple<std::string, std::string, std::string, int>>{
             {"POST", "/api/v1/domains", R"({"name":"example.org","active":true})", 201},
             {"POST", "/api/v1/domains/1/dkim", R"({"selector":"s1"})", 201},
             {"POST", "/api/v1/rspamd/regenerate", "", 200},
             {"POST", "/api/v1/quarantine",
              R"({"sender":"s@example.net","recipient":"r@example.org","body_b64":"U3ViamVjdDogaGVsZA0KDQpib2R5DQo="})",
              201},
         }) {
      auto r = api.Do(method, path, body, *cookie);
      ASSERT_EQ(r.Status, status) << method << " " << path << ": " << r.Body;
    }
    // The domain's Postfix maps are written in the background.
    for (int i = 0; i < 200 && !fs::exists(etc / "postfix.d/transport.db"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(fs::exists(etc / "postfix.d/transport.db")) << api.Proc().Stderr();
    ASSERT_TRUE(fs::exists(rspamd / "lua.local.d/orvane_sender_filters.lua"));
    // At one of Orvane's names, but since replaced by someone else.
    WriteFile(rspamd / "lua.local.d/orvane_sender_filters.lua", "-- hand-written\nreturn true\n");
  }

  FixedPaths Paths() const {
    // Maps five system folders to this fixture's temporary folders.
    return FixedPaths{}
        .Add("/etc/orvane", etc.Path())
        .Add("/var/lib/orvane", lib.Path())
        .Add("/etc/rspamd", rspamd.Path())
        .Add("/etc/postfix", postfix.Path())
        .Add("/etc/apt/apt.conf.d", apt.Path());
  }
  std::map<std::string, std::string> Tree() const {
    return snapshot({etc.Path(), lib.Path(), rspamd.Path(), postfix.Path(), apt.Path()});
  }
  // Every relation of the public schema with its kind.
  std::string Relations() {
    // coalesce turns an empty schema into "". A failed query returns its error text, so a
    // comparison fails with the reason visible.
    auto r = db.Pool()->QueryRow(
        Context::Background(),
        "SELECT coalesce(string_agg(c.relname || ':' || c.relkind::text, ',' ORDER BY c.relname), '') FROM pg_class c "
        "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public'");
    return r ? std::string(r->Text(0)) : "error: " + r.error().Text();
  }

  // Members are built before SetUp runs, so the database, the folders and bin exist by then.
  TestDatabase db;
  TempDir etc{"orvane-etc"}, lib{"orvane-lib"}, rspamd{"orvane-rspamd"}, postfix{"orvane-postfix"},
      apt{"orvane-apt"};
  StandIns bin;
};

TEST_F(CtlNuke, WithoutConfirmationNothingChanges) {
  const auto tree = Tree();
  const std::string relations = Relations();
  ASSERT_NE(relations.find("quarantine_messages:r"), std::string::npos) << relations;
  // Even the right word is no confirmation when it does not come from a
  // terminal.
  for (const char* input : {"gw.example.com\n", "nuke\n", ""}) {
    auto r = ctl({"nuke"}, Paths(), input, db.DSN());
    EXPECT_EQ(r.Status.Code, 1);
    EXPECT_EQ(r.Stderr, "nuke: no confirmation: run it on a terminal, or add --yes; nothing was changed\n");
    EXPECT_EQ(r.Stdout, "");
  }
  // An unknown flag is a usage error with exit 2.
  auto r = ctl({"nuke", "--force"}, Paths(), "", db.DSN());
  EXPECT_EQ(r.Status.Code, 2);
  EXPECT_EQ(r.Stderr, "Usage: orvane-ctl nuke [--yes]\n");
  // None of these runs changed any file, mode or owner under the five roots, or any relation.
  EXPECT_EQ(Tree(), tree);
  EXPECT_EQ(Relations(), relations);
}

TEST_F(CtlNuke, YesRemovesOrvanesFilesAndTablesOnlyAndRunsTwice) {
  // These preconditions confirm that SetUp's API calls actually wrote the files that nuke should
  // remove.
  ASSERT_FALSE(filesBelow(lib.Path()).empty());
  ASSERT_TRUE(fs::exists(rspamd / "local.d/redis.conf"));
  ASSERT_TRUE(fs::exists(rspamd / "local.d/dkim_signing.conf"));
  ASSERT_TRUE(fs::exists(etc / "postfix.d/transport.db"));
  const std::string mainCf = describe(postfix / "main.cf");
  const auto keptRspamd = std::vector<std::string>{describe(rspamd / "rspamd.conf"), describe(rspamd / "local.d/own.conf"),
                                                   describe(rspamd / "lua.local.d/orvane_sender_filters.lua")};
  const std::string distApt = describe(apt / "50unattended-upgrades");
  const std::string dbConf = describe(etc / "db.conf");

  auto r = ctl({"nuke", "--yes"}, Paths(), std::nullopt, db.DSN());
  ASSERT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  const auto& migrations = database::EmbeddedMigrations();
  ASSERT_FALSE(migrations.empty());
  // The count is the number of embedded migrations. The names run from last to first, in rollback
  // order.
  EXPECT_NE(r.Stdout.find(fmt::format("database: rolled back {} migrations ({} … {})", migrations.size(),
                                      migrations.back().Name, migrations.front().Name)),
            std::string::npos)
      << r.Stdout;
  EXPECT_NE(r.Stdout.find("removed /var/lib/orvane/setup.json\n"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("removed /etc/rspamd/local.d/redis.conf\n"), std::string::npos) << r.Stdout;
  // One quarantined message was added in SetUp, so one file is removed.
  EXPECT_NE(r.Stdout.find("removed 1 quarantined message files from /var/lib/orvane/quarantine\n"), std::string::npos)
      << r.Stdout;
  EXPECT_NE(r.Stdout.find("kept /etc/rspamd/lua.local.d/orvane_sender_filters.lua (not written by Orvane)\n"),
            std::string::npos)
      << r.Stdout;

  // Orvane's: only the package's folders and db.conf are left.
  EXPECT_EQ(filesBelow(etc.Path()), std::vector<std::string>{"db.conf"});
  EXPECT_EQ(describe(etc / "db.conf"), dbConf);
  EXPECT_TRUE(fs::is_directory(etc / "postfix.d"));
  EXPECT_TRUE(filesBelow(lib.Path()).empty());
  EXPECT_TRUE(fs::is_directory(lib / "quarantine"));
  // Only the other application's table is left in the public schema.
  EXPECT_EQ(Relations(), "other_app:r");
  // Everyone else's: unchanged.
  EXPECT_EQ(describe(postfix / "main.cf"), mainCf);
  EXPECT_EQ(filesBelow(rspamd.Path()),
            (std::vector<std::string>{"local.d/own.conf", "lua.local.d/orvane_sender_filters.lua", "rspamd.conf"}));
  EXPECT_EQ((std::vector<std::string>{describe(rspamd / "rspamd.conf"), describe(rspamd / "local.d/own.conf"),
                                      describe(rspamd / "lua.local.d/orvane_sender_filters.lua")}),
            keptRspamd);
  EXPECT_EQ(filesBelow(apt.Path()), std::vector<std::string>{"50unattended-upgrades"});
  EXPECT_EQ(describe(apt / "50unattended-upgrades"), distApt);

  // A second run finds nothing to do and changes nothing, yet still exits 0.
  const auto tree = Tree();
  auto again = ctl({"nuke", "--yes"}, Paths(), std::nullopt, db.DSN());
  ASSERT_EQ(again.Status.Code, 0) << again.Stderr;
  EXPECT_NE(again.Stdout.find("database: no Orvane tables\n"), std::string::npos) << again.Stdout;
  EXPECT_NE(again.Stdout.find("no Orvane files left to remove\n"), std::string::npos) << again.Stdout;
  EXPECT_EQ(Tree(), tree);
  EXPECT_EQ(Relations(), "other_app:r");
}

}  // namespace
}  // namespace orvane::testing
