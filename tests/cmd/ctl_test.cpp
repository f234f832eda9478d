// orvane-ctl end to end: the built program run as a child process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/tempdir.hpp"
#include "tests/support/mountns.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/paths.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Expected top-level help, compared byte for byte. With no arguments it is expected on stderr with
// exit 2; with help, -h or --help it is expected on stdout with exit 0, and any words after --help
// are ignored.
const std::string kUsage =
    "orvane-ctl \xe2\x80\x94 admin CLI\n"
    "\n"
    "Usage:\n"
    "  orvane-ctl <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  migrate up|down|dump [dir]                       Apply/rollback migrations, or dump embedded SQL\n"
    "  cluster-init [--org <name>]                      Initialise the cluster CA on this node\n"
    "  cluster-join --from <peer-url> --token <tok>     Join an existing cluster as a new peer\n"
    "  issue-peer-cert <fqdn> [--out <dir>]             Mint a CA-signed peer.{crt,key} for a new peer\n"
    "  postfix snippet                                  Print main.cf fragment admins paste into Postfix\n"
    "  quarantine purge --older-than DAYS [--dry-run]   Remove quarantined messages older than DAYS now\n"
    "  backup DIR                                       Write database, /etc/orvane and /var/lib/orvane to DIR\n"
    "  restore DIR [--force]                            Put a backup back: database, files, owners, modes\n"
    "  cluster-leave [--primary <api-url>]              Drain and deregister this node\n"
    "  promote [--api-url <own-url>] [--force]          Promote this node to PG primary\n"
    "  rejoin --primary-conninfo <conninfo>             Rejoin as replica after a former primary came back\n"
    "  setup                                            Interactive first-time setup\n"
    "  migrate up|down                                  Run database migrations (stub)\n"
    "  nuke                                             Purge all state\n"
    "  version                                          Print version and exit\n";

// Exact stdout of "postfix snippet". Any change to the printed fragment, even to whitespace or a
// comment line, must be repeated here because the case compares whole strings.
const std::string kSnippet =
    "# Orvane main.cf snippet \xe2\x80\x94 paste the following block into\n"
    "# /etc/postfix/main.cf (or into /etc/postfix/main.d/ if your site uses\n"
    "# the postfix-mta main.d/ convention) and reload postfix:\n"
    "\n"
    "relay_domains  = /etc/orvane/postfix.d/relay_domains\n"
    "transport_maps = hash:/etc/orvane/postfix.d/transport\n"
    "\n"
    "# Our fragments are regenerated on every domain mutation; the\n"
    "# orvane-api user runs postmap + postfix reload. Hand-edits\n"
    "# to main.cf survive because we never touch it.\n";

// Usage lines shared by several cases below. Each ends in a newline because the cases compare the
// complete stderr, not a prefix.
const std::string kMigrateUsage = "Usage: orvane-ctl migrate up|down|dump [dir]\n";
const std::string kPostfixUsage = "Usage: orvane-ctl postfix snippet\n";
const std::string kQuarantineUsage = "Usage: orvane-ctl quarantine purge --older-than DAYS [--dry-run]\n";
// Prefix of the rejection for a bad --older-than value. Cases append the quoted value and a
// newline, e.g. "-5" is expected as this prefix followed by "\"-5\"\n".
const std::string kBadDays = "quarantine purge: --older-than needs a whole number of days from 1 to 1000000, not ";

// Per-run settings for ctl: environment entries appended after the default database URL, the
// child's working directory, and FixedPaths mappings handed to RunProgram.
struct CtlOptions {
  std::vector<std::pair<std::string, std::string>> env{};
  std::string dir{};
  FixedPaths paths{};
};

// Runs the built binary with its path put in front of args, an unreachable database URL first in
// the environment, and a 90 second limit. If the process cannot be started it records a non-fatal
// failure and returns a default RunResult, so the test goes on and its comparisons fail rather
// than aborting.
RunResult ctl(std::vector<std::string> args, CtlOptions opt = {}) {
  args.insert(args.begin(), BinaryPath("orvane-ctl"));
  // Never reach the machine's own database by accident; later entries win.
  std::vector<std::pair<std::string, std::string>> env = {
      {"ORVANE_DB_URL", "host=127.0.0.1 port=1 connect_timeout=5"}};
  env.insert(env.end(), opt.env.begin(), opt.env.end());
  auto r = RunProgram({.Argv = args, .Env = env, .Dir = opt.dir, .Paths = opt.paths}, std::chrono::seconds(90));
  if (!r) {
    ADD_FAILURE() << "orvane-ctl did not run: " << r.error().Text();
    return {};
  }
  return *r;
}

// One row of the dispatch table: the arguments after the program path, the expected exit code, and
// the exact stdout and stderr.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int exitCode;
  std::string out;
  std::string err;
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes in failure
// messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Expected stderr for an unknown command name. The caller passes the name already quoted and
// escaped exactly as the program must print it, e.g. "\"HELP\"".
std::string notImplemented(const std::string& quoted) {
  return "orvane-ctl: " + quoted + " is not implemented yet\n";
}

class CtlDispatch : public ::testing::TestWithParam<Case> {};

// Every case must end by exiting, not by a signal, and must match the code and both streams
// exactly. Because ctl supplies a dead database URL, no case can reach a real server.
TEST_P(CtlDispatch, ExactOutputAndExitCode) {
  const Case& c = GetParam();
  auto r = ctl(c.args);
  EXPECT_EQ(r.Status.Signal, 0);
  EXPECT_EQ(r.Status.Code, c.exitCode);
  EXPECT_EQ(r.Stdout, c.out);
  EXPECT_EQ(r.Stderr, c.err);
}

// The last argument names each instance after Case::name, so names must stay unique and made of
// letters, digits and underscores. Codes follow a pattern: 0 for help, version and the snippet; 2
// for a wrong command line to a known command; 1 for an unknown, case-sensitive command name,
// echoed quoted with quotes, backslashes, control characters and invalid bytes escaped while valid
// UTF-8 passes through.
INSTANTIATE_TEST_SUITE_P(
    Commands, CtlDispatch,
    ::testing::Values(
        Case{"NoArguments", {}, 2, "", kUsage},
        Case{"Help", {"help"}, 0, kUsage, ""},
        Case{"DashH", {"-h"}, 0, kUsage, ""},
        Case{"DashDashHelp", {"--help", "ignored"}, 0, kUsage, ""},
        Case{"Version", {"version"}, 0, "0.1.0\n", ""},
        Case{"DashDashVersion", {"--version"}, 0, "0.1.0\n", ""},
        // promote refuses before the database is contacted too.
        Case{"PromoteWithoutURL", {"promote"}, 2, "",
             "promote: this node's API URL is unknown: pass --api-url or set ORVANE_API_URL\n"},
        Case{"PromoteUnknownFlag", {"promote", "--yes"}, 2, "", "Usage: orvane-ctl promote [--api-url <own-url>] [--force]\n"},
        Case{"PromoteRelativeURL", {"promote", "--api-url", "mx2:8080"}, 2, "",
             "promote: API URL \"mx2:8080\": not http or https\n"},
        // Both refuse before any database or file is looked at
        // (rejoin_test.cpp runs them against replicated servers).
        Case{"ClusterLeaveWithoutSession", {"cluster-leave"}, 2, "",
             "cluster-leave: an administrator session is needed: --session-file <file> or ORVANE_SESSION\n"},
        Case{"ClusterLeaveUnknownFlag", {"cluster-leave", "--password", "x"}, 2, "",
             "Usage: orvane-ctl cluster-leave [--primary <api-url>] [--node-id <id>] [--session-file <file>]\n"},
        Case{"RejoinWithoutPrimary", {"rejoin"}, 2, "",
             "rejoin: the primary's PostgreSQL is unknown: pass --primary-conninfo or set ORVANE_PRIMARY_CONNINFO\n"},
        Case{"RejoinEmptyStartCommand", {"rejoin", "--primary-conninfo", "host=x", "--pg-start", " "}, 2, "",
             "Usage: orvane-ctl rejoin --primary-conninfo <conninfo> [--node-id <id>] [--slot <name>] "
             "[--pgdata <dir>] [--pg-stop <command>] [--pg-start <command>]\n"},
        // Both refuse a wrong command line before they look at any file
        // (setup_nuke_test.cpp runs them in a mount namespace).
        Case{"NukeUnknownFlag", {"nuke", "--force"}, 2, "", "Usage: orvane-ctl nuke [--yes]\n"},
        Case{"SetupNeverTakesAPasswordFromArgv", {"setup", "--password", "hunter2hunter2"}, 2, "",
             "setup: the password is never taken from the command line (other users can read it there): use "
             "--password-file, --password-stdin or the prompt\n"
             "Usage: orvane-ctl setup [--admin-email <addr>] [--fqdn <host>] [--acme-email <addr>]\n"
             "                        [--first-mail-domain <domain>] [--password-file <file> | --password-stdin]\n"
             "On a terminal it asks for what the flags do not give, the password twice without echo.\n"
             "Otherwise --admin-email, --fqdn, --acme-email and a password source are required.\n"
             "The password is never taken from the command line.\n"},
        // The cluster commands that touch files are run in a mount namespace
        // (cluster_test.cpp); these answers need no file at all.
        Case{"ClusterJoinWithoutFlags", {"cluster-join"}, 2, "", "cluster-join: --from and --token are required\n"},
        Case{"IssuePeerCertWithoutFqdn", {"issue-peer-cert"}, 2, "", "Usage: orvane-ctl issue-peer-cert <fqdn> [--out <dir>]\n"},
        Case{"CapitalMigrate", {"Migrate", "up"}, 1, "", notImplemented("\"Migrate\"")},
        Case{"HelpIsCaseSensitive", {"HELP"}, 1, "", notImplemented("\"HELP\"")},
        Case{"EmptyName", {""}, 1, "", notImplemented("\"\"")},
        Case{"QuotedWithEscapes", {"a\"b\\c\td\n"}, 1, "", notImplemented(R"("a\"b\\c\td\n")")},
        Case{"Utf8KeptAsIs", {"gr\xc3\xbc\xc3\x9f"}, 1, "",
             notImplemented("\"gr\xc3\xbc\xc3\x9f\"")},
        Case{"InvalidUtf8Escaped", {"x\xff"}, 1, "", notImplemented(R"("x\xff")")},
        Case{"MigrateWithoutSub", {"migrate"}, 2, "", kMigrateUsage},
        Case{"MigrateUnknownSub", {"migrate", "sideways"}, 2, "", kMigrateUsage},
        Case{"MigrateSubIsCaseSensitive", {"migrate", "UP"}, 2, "", kMigrateUsage},
        Case{"PostfixWithoutSub", {"postfix"}, 2, "", kPostfixUsage},
        Case{"PostfixWrongSub", {"postfix", "snipet"}, 2, "", kPostfixUsage},
        Case{"PostfixSnippet", {"postfix", "snippet"}, 0, kSnippet, ""},
        // Every usage error is refused before the database is contacted.
        Case{"QuarantineWithoutSub", {"quarantine"}, 2, "", kQuarantineUsage},
        Case{"QuarantineWrongSub", {"quarantine", "purge-all"}, 2, "", kQuarantineUsage},
        Case{"PurgeWithoutAge", {"quarantine", "purge"}, 2, "", "quarantine purge: --older-than DAYS is required\n"},
        Case{"PurgeDryRunWithoutAge", {"quarantine", "purge", "--dry-run"}, 2, "",
             "quarantine purge: --older-than DAYS is required\n"},
        Case{"PurgeAgeWithoutValue", {"quarantine", "purge", "--older-than"}, 2, "",
             "quarantine purge: --older-than needs a number of days\n"},
        Case{"PurgeZeroDays", {"quarantine", "purge", "--older-than", "0"}, 2, "", kBadDays + "\"0\"\n"},
        Case{"PurgeNegativeDays", {"quarantine", "purge", "--older-than", "-5"}, 2, "", kBadDays + "\"-5\"\n"},
        Case{"PurgeFractionDays", {"quarantine", "purge", "--older-than=1.5"}, 2, "", kBadDays + "\"1.5\"\n"},
        Case{"PurgeDaysWithUnit", {"quarantine", "purge", "--older-than", "30d"}, 2, "", kBadDays + "\"30d\"\n"},
        Case{"PurgeEmptyDays", {"quarantine", "purge", "--older-than="}, 2, "", kBadDays + "\"\"\n"},
        Case{"PurgeTooManyDays", {"quarantine", "purge", "--older-than", "1000001"}, 2, "",
             kBadDays + "\"1000001\"\n"},
        Case{"PurgeHugeDays", {"quarantine", "purge", "--older-than", "99999999999999999999"}, 2, "",
             kBadDays + "\"99999999999999999999\"\n"},
        Case{"PurgeUnknownFlag", {"quarantine", "purge", "--older-than", "30", "--force"}, 2, "",
             "quarantine purge: unknown argument \"--force\"\n"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The embedded migrations as they are in the source tree.
std::vector<std::string> sourceMigrations() {
  // Only files ending in .sql count. Sorting by file name makes the list comparable with a dump
  // whatever order the directory is read in.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(orvane::testing::SourceDir() + "/internal/database/migrations")) {
    if (e.path().extension() == ".sql") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Checks that the dump folder holds exactly the source's .sql files, with nothing extra, because
// every entry of dir is listed. Each file must have identical contents and permission bits of
// exactly 0644.
void expectDumped(const std::string& dir) {
  auto names = sourceMigrations();
  // An empty source list would let an empty dump pass, so it stops the test here.
  ASSERT_FALSE(names.empty());
  std::vector<std::string> dumped;
  for (const auto& e : fs::directory_iterator(dir)) dumped.push_back(e.path().filename().string());
  std::sort(dumped.begin(), dumped.end());
  EXPECT_EQ(dumped, names);
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ReadFile(dir + "/" + n),
              ReadFile(orvane::testing::SourceDir() + "/internal/database/migrations/" + n));
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + n).c_str(), &st), 0);
    // The 07777 mask keeps the setuid, setgid and sticky bits, so any of them set would also fail
    // the check.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// The target and its parents a and b do not exist beforehand, so the dump must create the whole
// chain. A trailing extra argument must be ignored.
TEST(CtlMigrateDump, WritesEveryFileIntoNewNestedFolder) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/out";
  auto r = ctl({"migrate", "dump", dir, "extra-ignored"});
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "embedded migrations written to " + dir + "\n");
  EXPECT_EQ(r.Stderr, "");
  expectDumped(dir);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
  // The created parent a is expected to be mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Without a folder argument the dump goes to ./migrations, relative to the child's working
// directory, which is set to the temp folder. The message prints that relative path as given.
TEST(CtlMigrateDump, DefaultsToMigrationsInWorkingDirectory) {
  TempDir tmp;
  auto r = ctl({"migrate", "dump"}, {.dir = tmp.Path()});
  EXPECT_EQ(r.Status.Code, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "embedded migrations written to ./migrations\n");
  EXPECT_EQ(r.Stderr, "");
  expectDumped(tmp / "migrations");
}

// A path below a regular file cannot be created. The failure must be a single stderr line starting
// with "migrate dump: ", exit 1, with nothing on stdout.
TEST(CtlMigrateDump, FailureIsOneLineAndExitOne) {
  TempDir tmp;
  WriteFile(tmp / "file", "not a folder");
  auto r = ctl({"migrate", "dump", tmp / "file/sub"});
  EXPECT_EQ(r.Status.Code, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_TRUE(r.Stderr.starts_with("migrate dump: ")) << r.Stderr;
  EXPECT_EQ(std::count(r.Stderr.begin(), r.Stderr.end(), '\n'), 1) << r.Stderr;
  EXPECT_TRUE(r.Stderr.ends_with("\n"));
}

TEST(CtlMigrate, UnreachableServerFailsWithPrefix) {
  // Nothing listens on port 1; the connection is refused at once.
  const std::string dsn = "host=127.0.0.1 port=1 user=postgres dbname=orvane sslmode=disable connect_timeout=5";
  // Both directions must fail while connecting, with one line of error text after "migrate <sub>:
  // ".
  for (const std::string sub : {"up", "down"}) {
    SCOPED_TRACE(sub);
    auto r = ctl({"migrate", sub}, {.env = {{"ORVANE_DB_URL", dsn}}});
    EXPECT_EQ(r.Status.Code, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_TRUE(r.Stderr.starts_with("migrate " + sub + ": ")) << r.Stderr;
    // Being longer than the prefix plus newline proves some error text follows the prefix.
    EXPECT_GT(r.Stderr.size(), ("migrate " + sub + ": \n").size()) << "no error text";
    EXPECT_TRUE(r.Stderr.ends_with("\n"));
    EXPECT_EQ(std::count(r.Stderr.begin(), r.Stderr.end(), '\n'), 1) << r.Stderr;
  }
}

// Asks the server through psql whether a table exists.
// Whether the query (one boolean) answers true.
bool psqlTrue(const std::string& dsn, const std::string& query) {
  // -X skips the psql startup file, and -t with -A prints bare unaligned values, so a true boolean
  // comes back as exactly "t\n".
  auto r = RunProgram({.Argv = {"psql", "-X", "-tA", "-d", dsn, "-c", query}}, std::chrono::seconds(30));
  // The test is already failed through ADD_FAILURE, so a false returned here is never taken as a
  // passing negative check.
  if (!r || r->Status.Code != 0) {
    ADD_FAILURE() << "psql failed: " << (r ? r->Stderr : r.error().Text());
    return false;
  }
  return r->Stdout == "t\n";
}

bool tableExists(const std::string& dsn, const std::string& table) {
  // to_regclass yields NULL for a missing relation instead of raising an error, so the query
  // answers f rather than failing.
  return psqlTrue(dsn, "SELECT to_regclass('public." + table + "') IS NOT NULL");
}

bool columnExists(const std::string& dsn, const std::string& table, const std::string& column) {
  // Matches by table and column name across every schema; true only when exactly one such column
  // exists.
  return psqlTrue(dsn, "SELECT count(*) = 1 FROM information_schema.columns WHERE table_name = '" + table +
                           "' AND column_name = '" + column + "'");
}

bool indexExists(const std::string& dsn, const std::string& index) {
  return psqlTrue(dsn, "SELECT count(*) = 1 FROM pg_indexes WHERE indexname = '" + index + "'");
}

// Runs up, up again, which must succeed with the same message, then one step down, then up with a
// trailing ignored argument.
TEST(CtlMigrate, UpDownUpAgainstRealDatabase) {
  EmptyDatabase db;
  const CtlOptions env{.env = {{"ORVANE_DB_URL", db.DSN()}}};
  // The database starts without the first migration's table, so its presence afterwards proves
  // that up created it.
  ASSERT_FALSE(tableExists(db.DSN(), "domains"));

  auto up = ctl({"migrate", "up"}, env);
  ASSERT_EQ(up.Status.Code, 0) << up.Stderr;
  EXPECT_EQ(up.Stdout, "migrations applied\n");
  EXPECT_EQ(up.Stderr, "");
  EXPECT_TRUE(tableExists(db.DSN(), "domains"));         // first migration
  EXPECT_TRUE(tableExists(db.DSN(), "cluster_primary"));  // last migration

  auto again = ctl({"migrate", "up"}, env);
  EXPECT_EQ(again.Status.Code, 0) << again.Stderr;
  EXPECT_EQ(again.Stdout, "migrations applied\n");

  auto down = ctl({"migrate", "down"}, env);
  ASSERT_EQ(down.Status.Code, 0) << down.Stderr;
  EXPECT_EQ(down.Stdout, "one migration rolled back\n");
  EXPECT_EQ(down.Stderr, "");
  // Objects from earlier migrations stay, showing that down reverts exactly one migration.
  EXPECT_FALSE(tableExists(db.DSN(), "cluster_primary"));  // only the latest
  EXPECT_TRUE(indexExists(db.DSN(), "idx_quarantine_received_id"));
  EXPECT_TRUE(columnExists(db.DSN(), "portal_digest_aliases", "confirmation_sent_at"));
  EXPECT_TRUE(tableExists(db.DSN(), "dmarc_reports"));
  EXPECT_TRUE(tableExists(db.DSN(), "domains"));

  auto reapply = ctl({"migrate", "up", "ignored"}, env);
  EXPECT_EQ(reapply.Status.Code, 0) << reapply.Stderr;
  EXPECT_TRUE(tableExists(db.DSN(), "cluster_primary"));
}

// The purge works on the real quarantine folder, here a test folder mounted
// over /var/lib/orvane, and the rows of a real database.
TEST(CtlQuarantinePurge, DryRunThenPurge) {
  TestDatabase db;
  TempDir state;
  fs::create_directories(state / "quarantine");
  // id repeated 64 times is both the blob_id and the blob file name. age is an interval subtracted
  // from now(), file says whether a blob is written, and due says whether --older-than 7 should
  // remove it.
  struct Msg {
    char id;
    std::string age, status;
    bool file, due;
  };
  // Worked trace: a at 6 days 23 hours is kept; b is due although released; c is due but has no
  // file; d is due with a file. That gives 3 rows and 2 files, so status has no bearing on the
  // cutoff.
  const std::vector<Msg> msgs = {
      {'a', "6 days 23 hours", "quarantined", true, false},
      {'b', "7 days 1 hour", "released", true, true},
      {'c', "20 days", "discarded", false, true},
      {'d', "100 days", "quarantined", true, true},
  };
  auto blob = [&](const Msg& m) { return state / ("quarantine/" + std::string(64, m.id) + ".eml"); };
  int64_t dueBytes = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    auto r = db.Pool()->Exec(Context::Background(),
                             "INSERT INTO quarantine_messages (blob_id, sender, recipient, node_id, status, received_at) "
                             "VALUES ($1, 's@x.example', 'r@y.example', 'local', $2, now() - $3::interval)",
                             {std::string(64, m.id), m.status, m.age});
    ASSERT_TRUE(r) << r.error().Text();
    if (!m.file) continue;
    // Bodies are 100 times (index + 1) bytes, so b gives 200 and d gives 400, making dueBytes 600.
    const std::string body(100 * (i + 1), 'x');
    WriteFile(blob(m), body);
    if (m.due) dueBytes += static_cast<int64_t>(body.size());
  }
  auto rows = [&] {
    auto r = db.Pool()->QueryRow(Context::Background(), "SELECT count(*) FROM quarantine_messages");
    // -1 on a failed query makes every count comparison fail visibly instead of matching by
    // chance.
    return r ? r->Int64(0) : -1;
  };
  FixedPaths paths;
  // The child sees state/quarantine as /var/lib/orvane/quarantine, so it deletes the files this
  // test wrote.
  paths.Add("/var/lib/orvane", state.Path());
  const CtlOptions opt{.env = {{"ORVANE_DB_URL", db.DSN()}}, .paths = paths};

  // A dry run reports the same counts and bytes as the real purge but must leave all 4 rows and
  // every file in place.
  auto dry = ctl({"quarantine", "purge", "--older-than", "7", "--dry-run"}, opt);
  EXPECT_EQ(dry.Status.Code, 0) << dry.Stderr;
  EXPECT_EQ(dry.Stdout, "quarantine purge (dry run): would remove 3 rows and 2 blob files (" +
                            std::to_string(dueBytes) + " bytes) older than 7 days\n");
  EXPECT_EQ(dry.Stderr, "");
  EXPECT_EQ(rows(), 4);
  for (const auto& m : msgs) EXPECT_EQ(fs::exists(blob(m)), m.file) << m.id;

  // "--dry-run=no" is an unknown argument, so the command exits 2 before deleting anything; the
  // row count proves nothing happened.
  auto purge = ctl({"quarantine", "purge", "--dry-run=no", "--older-than=7"}, opt);
  EXPECT_EQ(purge.Status.Code, 2) << "an unknown argument changes nothing";
  EXPECT_EQ(rows(), 4);

  // The joined --older-than=7 form must behave like the separate one.
  purge = ctl({"quarantine", "purge", "--older-than=7"}, opt);
  EXPECT_EQ(purge.Status.Code, 0) << purge.Stderr;
  EXPECT_EQ(purge.Stdout, "quarantine purge: removed 3 rows and 2 blob files (" + std::to_string(dueBytes) +
                              " bytes) older than 7 days\n");
  EXPECT_EQ(purge.Stderr, "");
  // Only a is left, and only its file remains on disk.
  EXPECT_EQ(rows(), 1);
  for (const auto& m : msgs) EXPECT_EQ(fs::exists(blob(m)), m.file && !m.due) << m.id;

  // Without a database: one line, exit 1.
  auto away = ctl({"quarantine", "purge", "--older-than", "7"}, {.paths = paths});
  // Without opt.env the dead default URL applies, so this failure comes from connecting after the
  // arguments were accepted.
  EXPECT_EQ(away.Status.Code, 1);
  EXPECT_EQ(away.Stdout, "");
  EXPECT_TRUE(away.Stderr.starts_with("quarantine purge: ")) << away.Stderr;
  EXPECT_EQ(std::count(away.Stderr.begin(), away.Stderr.end(), '\n'), 1) << away.Stderr;
}

}  // namespace
}  // namespace orvane::testing
