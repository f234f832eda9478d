// orvane-scheduler end to end: the built program against a real PostgreSQL,
// with a fast ticker (ORVANE_SCHEDULER_TICK) and a recording sendmail first
// on PATH.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/database/database.hpp"
#include "internal/database/migrate.hpp"
#include "tests/support/mountns.hpp"
#include "tests/support/notify_socket.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/tempdir.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Counts matches that overlap too, because each search resumes one character after the last hit:
// "aaa" holds "aa" twice. The tests pass "\n" to count the lines of a log.
size_t occurrences(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) ++n;
  return n;
}

// The current UTC minute as "HH:MM", chosen early enough in the minute that
// a test of a few seconds stays inside it.
std::string sendTimeNow() {
  // Reads the clock again on each call, so each use below sees the current second.
  auto secs = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
  };
  // Past second 35, sleeps into the first seconds of the next minute. For example, at second 50 it
  // sleeps 11 seconds and wakes at about second 1. Otherwise at least 24 seconds of the minute are
  // left for the test.
  if (secs().tm_sec > 35) std::this_thread::sleep_for(std::chrono::seconds(61 - secs().tm_sec));
  auto tm = secs();
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

// Turns a failed statement into an exception, so a broken fixture fails the test at once instead
// of leaving a half-prepared database.
void exec(database::Pool& pool, std::string_view sql, const database::Params& args = {}) {
  auto r = pool.Exec(Context::Background(), sql, args);
  if (!r) throw std::runtime_error(r.error().Text());
}

// One held message and the digest switched on for the given send time.
void prepare(database::Pool& pool, const std::string& sendTime) {
  // Changes only the row with id 1. The recipient below is mixed case, and
  // FiresOnceInTheMatchingMinute expects it lowercased in the mail's To header.
  exec(pool, "UPDATE mail_config SET digest_enabled = true, active = true, digest_send_time = $1 WHERE id = 1",
       {sendTime});
  exec(pool, "INSERT INTO quarantine_messages (blob_id, sender, recipient, subject, node_id) "
             "VALUES (repeat('c', 64), 's@bad.example', 'Nina@Example.org', 'held', 'local')");
}

// Defaults to a 250 ms tick and sets NOTIFY_SOCKET only when a socket name is given. A process
// that cannot start throws.
Process start(const std::string& dsn, std::string tick = "250ms", std::string notifySocket = "") {
  ProcessSpec spec;
  spec.Argv = {BinaryPath("orvane-scheduler")};
  spec.Env = {{"ORVANE_DB_URL", dsn}, {"ORVANE_SCHEDULER_TICK", std::move(tick)},
              {"ORVANE_PORTAL_BASE", "https://portal.example.org/"}};
  if (!notifySocket.empty()) spec.Env.emplace_back("NOTIFY_SOCKET", std::move(notifySocket));
  auto p = Process::Start(std::move(spec));
  if (!p) throw std::runtime_error(p.error().Text());
  return std::move(*p);
}

// Sends SIGTERM and allows 20 seconds to exit. The process must exit with code 0 and log its
// stopping line. The ASSERTs return only from this helper, not from the calling test.
void stop(Process& p) {
  ASSERT_TRUE(p.Signal(SIGTERM));
  auto st = p.Wait(20s);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->Code, 0);
  EXPECT_THAT(p.Stderr(), HasSubstr(R"("level":"INFO","msg":"orvane-scheduler stopping"})"));
}

TEST(SchedulerTest, DigestOffRunsNothingAndLogsNothing) {
  TestDatabase db;
  StandIns bin;
  bin.Add("sendmail");
  // The row is active and the send time is the current minute, so digest_enabled = false is the
  // only thing that keeps the digest from running.
  exec(*db.Pool(), "UPDATE mail_config SET digest_enabled = false, active = true, digest_send_time = $1 WHERE id = 1",
       {sendTimeNow()});
  exec(*db.Pool(), "INSERT INTO quarantine_messages (blob_id, sender, recipient, node_id) "
                   "VALUES (repeat('d', 64), 's@x.y', 'r@x.y', 'local')");
  auto p = start(db.DSN());
  // At 250 ms this is about six ticks, each of which could have started a run.
  std::this_thread::sleep_for(1500ms);
  stop(p);
  const std::string log = p.Stderr();
  // Exactly two lines, the started line and the stopping line, so idle ticks log nothing.
  EXPECT_EQ(occurrences(log, "\n"), 2u) << log;
  EXPECT_THAT(log, HasSubstr(R"("level":"INFO","msg":"orvane-scheduler started","version":"0.1.0"})"));
  EXPECT_TRUE(bin.CallsTo("sendmail").empty());
}

// Under systemd (Type=notify): READY=1 after the first database contact,
// also when it failed (later ticks retry), and STOPPING=1 on SIGTERM.
TEST(SchedulerTest, TellsTheServiceManagerReadyAndStopping) {
  TestDatabase db;
  // First the real database, then a port that refuses connections. connect_timeout=1 keeps the
  // failing contact short, and READY=1 must still arrive.
  for (const std::string& dsn : {db.DSN(), std::string("host=127.0.0.1 port=1 connect_timeout=1")}) {
    // A new socket for each run, so a message left over from the first run cannot satisfy the
    // second.
    NotifySocket manager;
    auto p = start(dsn, "250ms", manager.Name());
    EXPECT_EQ(manager.Next(30s), "READY=1") << dsn << ": " << p.Stderr();
    stop(p);
    EXPECT_EQ(manager.Next(10s), "STOPPING=1") << dsn;
  }
}

TEST(SchedulerTest, FiresOnceInTheMatchingMinute) {
  TestDatabase db;
  StandIns bin;
  bin.Add("sendmail");
  prepare(*db.Pool(), sendTimeNow());
  // Several ticks a second inside the matching minute: the first starts a
  // run, the others fall within 45 seconds of it.
  auto p = start(db.DSN());
  // After the first run completes, 2 more seconds (about eight more ticks inside the same minute)
  // must not start a second run.
  ASSERT_TRUE(p.WaitForStderr("scheduler: digest run complete", 20s)) << p.Stderr();
  std::this_thread::sleep_for(2s);
  stop(p);
  const std::string log = p.Stderr();
  EXPECT_EQ(occurrences(log, "scheduler: digest run complete"), 1u) << log;
  // One held message for one recipient gives one mail with one entry.
  EXPECT_THAT(log, HasSubstr(R"("msg":"scheduler: digest run complete","recipients":1,"mails":1,"entries":1})"));
  auto calls = bin.CallsTo("sendmail");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].Stdin, HasSubstr("\r\nTo: nina@example.org\r\n"));
  // The link is built on ORVANE_PORTAL_BASE without doubling its trailing slash, and the '&' is
  // HTML-escaped in the href.
  EXPECT_THAT(calls[0].Stdin, HasSubstr("href=\"https://portal.example.org/portal/digest/action?action=release&amp;id="));
}

TEST(SchedulerTest, DatabaseThatComesUpLater) {
  PostgresServer pg;
  // The schema and the held message are put in place while the server is up, and then the server
  // is stopped before the scheduler starts.
  ASSERT_TRUE(database::Migrate(Context::WithTimeout(Context::Background(), 60s), pg.DSN()));
  {
    auto pool = database::Open(Context::WithTimeout(Context::Background(), 10s), pg.DSN());
    ASSERT_TRUE(pool) << pool.error().Text();
    // The pool is closed before pg.Stop, so no connection of the test is open while the server
    // goes down.
    prepare(**pool, sendTimeNow());
    (*pool)->Close();
  }
  StandIns bin;
  bin.Add("sendmail");
  pg.Stop();

  auto p = start(pg.DSN());
  // The scheduler must keep running and log the startup failure instead of exiting.
  ASSERT_TRUE(p.WaitForStderr("retrying on each tick", 20s)) << p.Stderr();
  std::this_thread::sleep_for(1s);  // a few failing ticks
  // Once the server is back, a later tick must connect and then still run the digest for this
  // minute.
  pg.Start();
  ASSERT_TRUE(p.WaitForStderr("scheduler: digest run complete", 20s)) << p.Stderr();
  stop(p);

  const std::string log = p.Stderr();
  EXPECT_THAT(log, HasSubstr("\"level\":\"WARN\",\"msg\":\"scheduler: DB unavailable on startup \xE2\x80\x94 "
                             "retrying on each tick\",\"error\":\"ping: "));
  EXPECT_THAT(log, HasSubstr(R"("level":"INFO","msg":"scheduler: DB connection established"})"));
  // Failures after the first are below the log threshold.
  EXPECT_EQ(occurrences(log, "unavailable"), 1u) << log;
  // Five lines in all, so the failed ticks after the first add no lines.
  EXPECT_EQ(occurrences(log, "\n"), 5u) << log;
  EXPECT_EQ(bin.CallsTo("sendmail").size(), 1u);
}

// Retention runs at start (and hourly): messages older than
// ORVANE_QUARANTINE_RETENTION_DAYS go with their blob files, whatever their
// status; 0 keeps everything; an unreadable value warns and keeps 30 days.
TEST(SchedulerTest, RetentionAtStart) {
  // id repeated 64 times is both blob_id and the file name. age is the SQL interval subtracted
  // from now(). old is the same age, used to work out the expected removals.
  struct Msg {
    char id;
    std::string age, status;
    bool file;
    std::chrono::hours old;  // its age, for the comparison with the limit
  };
  // The ages sit just on either side of 1 day and of 30 days, the statuses vary, and c and e have
  // no file on disk.
  const std::vector<Msg> msgs = {
      {'a', "23 hours", "quarantined", true, 23h},
      {'b', "25 hours", "released", true, 25h},
      {'c', "29 days 23 hours", "discarded", false, 24h * 29 + 23h},
      {'d', "30 days 1 hour", "quarantined", true, 24h * 30 + 1h},
      {'e', "90 days", "released", false, 24h * 90},
  };
  struct Case {
    std::string setting;
    int days;  // in effect; 0 keeps all
    bool warns;
  };
  // With "1" (1 day = 24 h), b, c, d and e are due: rows 4, files 2 (b and d). With 30 days (720
  // h), c at 719 h stays, and d at 721 h and e go: rows 2, files 1. "-2" and "ten" fall back to 30
  // days and warn. "0" removes nothing.
  for (const Case& c : {Case{"1", 1, false}, Case{"-2", 30, true}, Case{"ten", 30, true}, Case{"0", 0, false}}) {
    SCOPED_TRACE("ORVANE_QUARANTINE_RETENTION_DAYS=" + c.setting);
    TestDatabase db;
    TempDir state;
    std::filesystem::create_directories(state / "quarantine");
    // With the digest off, retention is the only work that can change the database.
    exec(*db.Pool(), "UPDATE mail_config SET digest_enabled = false WHERE id = 1");
    auto blob = [&](const Msg& m) { return state / ("quarantine/" + std::string(64, m.id) + ".eml"); };
    int rows = 0, files = 0;
    // Strictly older than the limit, and a setting of 0 days makes nothing due.
    auto due = [&](const Msg& m) { return c.days > 0 && m.old > std::chrono::hours(24 * c.days); };
    for (const auto& m : msgs) {
      exec(*db.Pool(),
           "INSERT INTO quarantine_messages (blob_id, sender, recipient, node_id, status, received_at) "
           "VALUES ($1, 's@x.example', 'r@y.example', 'local', $2, now() - $3::interval)",
           {std::string(64, m.id), m.status, m.age});
      if (m.file) WriteFile(blob(m), "message " + std::string(1, m.id));
      // The comma operator makes both counts part of the if.
      if (due(m)) ++rows, files += m.file ? 1 : 0;
    }

    FixedPaths paths;
    // The program's /var/lib/orvane is this temporary directory, where the blob files live under
    // quarantine/.
    paths.Add("/var/lib/orvane", state.Path());
    auto p = Process::Start({.Argv = {BinaryPath("orvane-scheduler")},
                             .Env = {{"ORVANE_DB_URL", db.DSN()},
                                     {"ORVANE_SCHEDULER_TICK", "250ms"},
                                     {"ORVANE_QUARANTINE_RETENTION_DAYS", c.setting}},
                             .Paths = paths});
    ASSERT_TRUE(p) << p.error().Text();
    // When nothing is due there is no log line to wait for, so a fixed 1.5 s gives the start-up
    // retention time to run before stopping.
    if (rows > 0) {
      EXPECT_TRUE(p->WaitForStderr("quarantine retention removed old messages", 20s)) << p->Stderr();
    } else {
      std::this_thread::sleep_for(1500ms);
    }
    stop(*p);
    const std::string log = p->Stderr();
    if (rows > 0) {
      EXPECT_THAT(log, HasSubstr(fmt::format(
                           R"("level":"INFO","msg":"quarantine retention removed old messages","days":{},"rows":{},"files":{}}})",
                           c.days, rows, files)));
    }
    // Exactly one retention line in the whole run, and none when nothing was removed.
    EXPECT_EQ(occurrences(log, "quarantine retention"), rows > 0 ? 1u : 0u) << log;
    EXPECT_EQ(occurrences(log, R"("level":"WARN","msg":"invalid number setting, using the default","name":"ORVANE_QUARANTINE_RETENTION_DAYS","value":")" + c.setting + "\"}"),
              c.warns ? 1u : 0u)
        << log;
    for (const auto& m : msgs) {
      SCOPED_TRACE(std::string(1, m.id));
      auto left = db.Pool()->QueryRow(Context::Background(),
                                      "SELECT count(*) FROM quarantine_messages WHERE blob_id = $1",
                                      {std::string(64, m.id)});
      ASSERT_TRUE(left) << left.error().Text();
      // Each row and its file are gone only when due, and everything else is untouched, whatever
      // its status.
      EXPECT_EQ(left->Int64(0), due(m) ? 0 : 1);
      EXPECT_EQ(std::filesystem::exists(blob(m)), m.file && !due(m));
    }
  }
}

}  // namespace
}  // namespace orvane::testing
