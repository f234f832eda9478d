// Where the database is, and what Open does with a connection string.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/database/database.hpp"
#include "internal/database/detail.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::database {
namespace {

namespace fs = std::filesystem;

// Sets or unsets ORVANE_DB_URL for one test, restoring it afterwards.
class EnvVar {
 public:
  // Saves the current value before changing it so the destructor can put it back; a nullopt value
  // unsets the variable, while an empty string sets it to empty, which the precedence cases treat
  // differently.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Puts back the saved value, or unsets the variable if it had none; the environment is
  // process-wide, so each test must leave it as found.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/orvane-dbtest-XXXXXX";
    // mkdtemp rewrites the XXXXXX in the local buffer; path_ copies the result before the buffer
    // goes out of scope.
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A non-empty ORVANE_DB_URL is returned exactly, whitespace included; an empty or unset one falls
// through to the file, whose content is trimmed at both ends; a blank or missing file gives
// kDefaultConnString.
TEST(ConnStringFromEnv, Precedence) {
  const std::string def(kDefaultConnString);
  struct Case {
    const char* name;
    std::optional<std::string> env;   // nullopt: unset
    std::optional<std::string> file;  // nullopt: no file
    std::string want;
  };
  const Case cases[] = {
      {"env wins over file", "host=envhost dbname=a", "host=filehost", "host=envhost dbname=a"},
      {"env used untrimmed", "  host=envhost \n", "host=filehost", "  host=envhost \n"},
      {"empty env falls to file", "", "host=filehost dbname=b", "host=filehost dbname=b"},
      {"file newline removed", std::nullopt, "postgres://u@h/db\n", "postgres://u@h/db"},
      {"file trimmed both ends", std::nullopt, " \t\r\n host=h dbname=c \r\n\n", "host=h dbname=c"},
      {"blank file gives default", std::nullopt, "  \n\t \n", def},
      {"empty env and blank file", "", "\n", def},
      {"no file gives default", std::nullopt, std::nullopt, def},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Path() + "/db.conf";
    // With no file in the case nothing is written, so path names a file that does not exist in the
    // fresh directory.
    if (c.file) std::ofstream(path, std::ios::binary) << *c.file;
    // Restored at the end of each iteration, so one case's variable never reaches the next.
    EnvVar env("ORVANE_DB_URL", c.env);
    EXPECT_EQ(ConnStringFromEnv(path), c.want);
  }
}

TEST(ConnStringFromEnv, UnreadableFileFallsThrough) {
  TempDir dir;  // a directory in place of the file cannot be read as one
  EnvVar env("ORVANE_DB_URL", std::nullopt);
  // A read failure is treated like a missing file: the default comes back.
  EXPECT_EQ(ConnStringFromEnv(dir.Path()), std::string(kDefaultConnString));
}

// The form without a path still consults ORVANE_DB_URL first.
TEST(ConnStringFromEnv, PublicFormReadsEnvironment) {
  EnvVar env("ORVANE_DB_URL", "host=from-env");
  EXPECT_EQ(ConnStringFromEnv(), "host=from-env");
}

// Returns the value of the first parameter named key, or nullopt when it is absent, so absence and
// an empty value stay apart.
std::optional<std::string> param(const detail::ConnConfig& cfg, std::string_view key) {
  for (const auto& [k, v] : cfg.Params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Keyword form: spaces around "=" are allowed, single quotes and backslash escapes are removed,
// pool_max_conns goes into MaxConns and out of Params, client_encoding is forced to UTF8, and the
// lifetime is 30 minutes.
TEST(ParseConnString, KeywordValueForm) {
  auto cfg = detail::parseConnString(
      "host=/tmp/sock pool_max_conns = 3 dbname='my db' application_name=x\\ y "
      "options='-c search_path=s' client_encoding=LATIN1");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->MaxConns, 3u);
  EXPECT_EQ(cfg->MaxConnLifetime, std::chrono::minutes(30));
  EXPECT_EQ(param(*cfg, "host"), "/tmp/sock");
  EXPECT_EQ(param(*cfg, "dbname"), "my db");
  EXPECT_EQ(param(*cfg, "application_name"), "x y");
  // The caller's own options come first, then the fixed session settings are appended.
  EXPECT_EQ(param(*cfg, "options"), "-c search_path=s -c TimeZone=UTC -c DateStyle=ISO -c extra_float_digits=1");
  EXPECT_EQ(param(*cfg, "client_encoding"), "UTF8");
  // Unlike the URL form below, this form gets no fallback_application_name.
  EXPECT_EQ(param(*cfg, "fallback_application_name"), std::nullopt);
  EXPECT_EQ(param(*cfg, "pool_max_conns"), std::nullopt);
}

// URL form: user, host, port and database come from the URL parts, query parameters become
// parameters, and the pool_ ones are taken out.
TEST(ParseConnString, URLForm) {
  auto cfg = detail::parseConnString(
      "postgresql://user@db.example:5433/orvane?sslmode=disable&pool_max_conns=5&pool_max_conn_lifetime=1h");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->MaxConns, 5u);
  EXPECT_EQ(cfg->MaxConnLifetime, std::chrono::minutes(30));  // fixed, whatever the string says
  EXPECT_EQ(param(*cfg, "host"), "db.example");
  EXPECT_EQ(param(*cfg, "port"), "5433");
  EXPECT_EQ(param(*cfg, "user"), "user");
  EXPECT_EQ(param(*cfg, "dbname"), "orvane");
  EXPECT_EQ(param(*cfg, "sslmode"), "disable");
  EXPECT_EQ(param(*cfg, "options"), "-c TimeZone=UTC -c DateStyle=ISO -c extra_float_digits=1");
  EXPECT_EQ(param(*cfg, "fallback_application_name"), "orvane");
}

TEST(ParseConnString, DefaultSize) {
  auto cfg = detail::parseConnString(std::string(kDefaultConnString));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->MaxConns, detail::kDefaultMaxConns);
  // The default string names the local socket directory and no pool size, so MaxConns falls back
  // to kDefaultMaxConns.
  EXPECT_EQ(param(*cfg, "host"), "/var/run/postgresql");
}

// Each string fails with exact text whose prefix names the stage: "parse DSN:" for syntax and
// unknown keys, "open pool:" for a pool size that parses but is zero.
TEST(Open, RefusesBadStrings) {
  struct Case {
    std::string dsn;
    std::string want;
  };
  const Case cases[] = {
      {"", "empty DSN"},
      {"host=/tmp bogus_key=1", "parse DSN: invalid connection option \"bogus_key\""},
      {"hostname", "parse DSN: missing \"=\" after \"hostname\" in connection info string"},
      {"postgres://h/db?pool_max_conns=many", "parse DSN: cannot parse pool_max_conns: invalid integer \"many\""},
      {"host=/tmp pool_max_conns=0", "open pool: pool_max_conns must be greater than 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto pool = Open(Context::Background(), c.dsn);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().Text(), c.want);
  }
}

// A free loopback port has no listener, so the ping fails; libpq's own text is kept under "ping:".
TEST(Open, RefusedConnectionKeepsLibpqText) {
  auto pool = Open(Context::Background(),
                   fmt::format("host=127.0.0.1 port={} dbname=x sslmode=disable", testing::FreeLoopbackPort()));
  ASSERT_FALSE(pool);
  const std::string& t = pool.error().Text();
  EXPECT_TRUE(t.starts_with("ping: connection to server at \"127.0.0.1\", port ")) << t;
  EXPECT_NE(t.find("Connection refused"), std::string::npos) << t;
  // The trailing newline of libpq's message is removed.
  EXPECT_NE(t.back(), '\n');
}

// A server that accepts the connection and never answers: the ping gives up
// after its five seconds.
TEST(Open, SilentServerTimesOutInPing) {
  // The listening socket is never accepted from, yet the kernel completes the connection in its
  // backlog, so connect succeeds and no answer ever comes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string dsn = fmt::format("host=127.0.0.1 port={} dbname=x sslmode=disable", ntohs(a.sin_port));

  // Open runs on another thread so the wait below can put a bound on it.
  auto fut = std::async(std::launch::async, [&] { return Open(Context::Background(), dsn); });
  // Generous bound: only a hang fails here.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto pool = fut.get();
  ::close(fd);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Text(), "ping: context deadline exceeded");
  // The error carries the deadline kind, so callers can test it with Is rather than by its text.
  EXPECT_TRUE(pool.error().Is(kDeadlineExceeded));
}

TEST(Open, CallerDeadlineAlsoEndsPing) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Cancelled before Open is called: the ping returns the cancellation instead of waiting out its
  // own five seconds.
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto pool = Open(ctx, fmt::format("host=127.0.0.1 port={} sslmode=disable", ntohs(a.sin_port)));
  ::close(fd);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Text(), "ping: context canceled");
  EXPECT_TRUE(pool.error().Is(kCanceled));
}

TEST(Open, ConnectsAndSetsSession) {
  testing::EmptyDatabase db;
  auto pool = Open(Context::Background(), db.DSN() + " pool_max_conns=2");
  ASSERT_TRUE(pool) << pool.error().Text();
  EXPECT_EQ((*pool)->Stats().MaxConns, 2u);
  EXPECT_EQ((*pool)->Stats().Open, 1u);  // the ping's connection, kept
  // TimeZone=UTC from the appended options turns the +02 timestamp into 05:08:09.5+00, and
  // client_encoding reads UTF8 although the DSN never set it.
  auto row = (*pool)->QueryRow(Context::Background(),
                               "SELECT current_setting('TimeZone'), current_setting('client_encoding'), "
                               "'2024-05-06 07:08:09.5+02'::timestamptz::text");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Text(0), "UTC");
  EXPECT_EQ(row->Text(1), "UTF8");
  EXPECT_EQ(row->Text(2), "2024-05-06 05:08:09.5+00");
  (*pool)->Close();
}

// pg_dump and pg_restore get the secrets in their environment; what stays
// for their command line holds no password.
TEST(ToolConnectionFor, PasswordInEnvironmentOthersInConninfo) {
  // User, password, database, host, port, application name and sslmode go to PG* variables,
  // compared in that exact order; other parameters stay quoted in Conninfo, pool_max_conns is
  // dropped, and fallback_application_name is orvane-ctl unless given.
  struct Case {
    std::string name, conn;
    std::vector<std::pair<std::string, std::string>> env;
    std::string conninfo;
  };
  // The quoted password unescapes to s3 cr'et, and p%40ss decodes to p@ss.
  const std::vector<Case> cases = {
      {"KeywordValue",
       "host=db.example port=5433 user=orvane password='s3 cr\\'et' dbname=orvane keepalives=0 pool_max_conns=4",
       {{"PGUSER", "orvane"}, {"PGPASSWORD", "s3 cr'et"}, {"PGDATABASE", "orvane"}, {"PGHOST", "db.example"},
        {"PGPORT", "5433"}},
       "keepalives='0' fallback_application_name=orvane-ctl"},
      {"URL", "postgresql://u:p%40ss@h/d?sslmode=require&application_name=a'b",
       {{"PGUSER", "u"}, {"PGPASSWORD", "p@ss"}, {"PGDATABASE", "d"}, {"PGHOST", "h"}, {"PGAPPNAME", "a'b"},
        {"PGSSLMODE", "require"}},
       "fallback_application_name=orvane-ctl"},
      {"OwnFallbackName", "dbname=x fallback_application_name=mine", {{"PGDATABASE", "x"}},
       "fallback_application_name='mine'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tc = ToolConnectionFor(c.conn);
    ASSERT_TRUE(tc) << tc.error().Text();
    EXPECT_EQ(tc->Env, c.env);
    EXPECT_EQ(tc->Conninfo, c.conninfo);
  }
  // An unclosed quote is refused.
  EXPECT_FALSE(ToolConnectionFor("host='unclosed"));
}

}  // namespace
}  // namespace orvane::database
