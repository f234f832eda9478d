// The pool and query API against a real server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "internal/database/database.hpp"
#include "internal/database/detail.hpp"
#include "tests/support/postgres.hpp"

namespace orvane::database {
namespace {

using std::chrono::milliseconds;

Context bg() { return Context::Background(); }

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = db.Pool();
    // A fatal failure here makes googletest skip the test body, so no test runs without its table
    // t, whose n column defaults to 0.
    ASSERT_TRUE(pool->Exec(bg(), "CREATE TABLE t (k TEXT PRIMARY KEY, n INT NOT NULL DEFAULT 0)"));
  }
  // Returns -1 after recording a failure when the query fails, so a caller comparing against a
  // real count fails as well. The table name is formatted into the SQL text rather than bound, so
  // only fixed names belong here.
  int64_t count(std::string_view table = "t") {
    auto r = pool->QueryRow(bg(), fmt::format("SELECT count(*) FROM {}", table));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Int64(0) : -1;
  }
  // Sorted by k so comparisons do not depend on insertion order; a failed query yields an empty
  // list after recording a failure.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto rows = pool->Query(bg(), "SELECT k FROM t ORDER BY k");
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows) {
      for (Row r : *rows) out.emplace_back(r.Text(0));
    }
    return out;
  }
  // Declared before pool, so it is destroyed after the pool: members are destroyed in reverse
  // order.
  testing::TestDatabase db;
  std::shared_ptr<Pool> pool;
};

// ---- values in and out ----

TEST_F(PoolTest, ParamsAndReadersRoundTrip) {
  // Postgres timestamps keep microseconds, and 123456000 ns is exactly 123456 µs, so this value
  // can compare equal after the round trip.
  auto t = platform::Time::Unix(1700000000, 123456000);
  // Each parameter is cast on the server, which fixes the column types read back. nullptr and an
  // empty optional both bind NULL, while an optional holding a value binds that value.
  auto row = pool->QueryRow(bg(),
                            "SELECT $1::bigint, $2::int, $3::float8, $4::bool, $5::text, $6::timestamptz, "
                            "$7::text, $8::bigint, $9::text, $10::numeric::text, $11::bigint",
                            {int64_t{-9007199254740993}, 42, 0.1, true, std::string("zürich"), t, nullptr,
                             std::optional<int64_t>{}, std::optional<std::string>("x"), uint64_t{18446744073709551615u},
                             std::numeric_limits<int64_t>::min()});
  ASSERT_TRUE(row) << row.error().Text();
  ASSERT_EQ(row->Size(), 11u);
  EXPECT_EQ(row->Int64(0), -9007199254740993);
  EXPECT_EQ(row->Int64(1), 42);
  EXPECT_EQ(row->Double(2), 0.1);
  EXPECT_TRUE(row->Bool(3));
  EXPECT_EQ(row->Text(4), "zürich");
  EXPECT_EQ(row->Time(5), t);
  // A NULL column reads as the reader's zero value (empty text, 0) through the plain readers; only
  // the Opt readers tell NULL apart, by returning nullopt.
  EXPECT_TRUE(row->IsNull(6));
  EXPECT_EQ(row->Text(6), "");
  EXPECT_EQ(row->OptText(6), std::nullopt);
  EXPECT_EQ(row->Int64(7), 0);
  EXPECT_EQ(row->OptInt64(7), std::nullopt);
  EXPECT_EQ(row->OptText(8), "x");
  // The unsigned value goes through numeric and is read as text, so its digits are compared
  // exactly instead of passing through a signed reader.
  EXPECT_EQ(row->Text(9), "18446744073709551615");
  EXPECT_EQ(row->Int64(10), std::numeric_limits<int64_t>::min());
}

// Each value must come back bit for bit. -0.0 needs the signbit check because -0.0 == 0.0, and the
// infinities must stay infinite.
TEST_F(PoolTest, DoublesKeepEveryBit) {
  const double values[] = {0.1, 1.0 / 3, 1e300, -2.5e-308, 15, 0.01, -0.0, 123456789.125,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    SCOPED_TRACE(v);
    auto row = pool->QueryRow(bg(), "SELECT $1::float8, $1::float8::text", {v});
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Double(0), v);
    EXPECT_EQ(std::signbit(row->Double(0)), std::signbit(v));
  }
  // NaN is checked apart with isnan because NaN never compares equal to itself, so EXPECT_EQ would
  // always fail on it.
  auto nan = pool->QueryRow(bg(), "SELECT $1::float8", {std::nan("")});
  ASSERT_TRUE(nan) << nan.error().Text();
  EXPECT_TRUE(std::isnan(nan->Double(0)));
}

TEST_F(PoolTest, TimesAndNulls) {
  auto row = pool->QueryRow(bg(),
                            "SELECT '2026-12-15 05:44:36.5+01'::timestamptz, NULL::timestamptz, NULL::bool, "
                            "NULL::float8, false, $1::timestamptz",
                            {platform::Time()});
  ASSERT_TRUE(row) << row.error().Text();
  // The +01 offset is removed on the way in, so hour 05 comes back as 04 in UTC, and the half
  // second is kept.
  EXPECT_EQ(platform::FormatRFC3339Nano(row->Time(0)), "2026-12-15T04:44:36.5Z");
  // A NULL timestamptz reads as the zero Time through Time, and as nullopt only through OptTime.
  EXPECT_TRUE(row->Time(1).IsZero());
  EXPECT_EQ(row->OptTime(1), std::nullopt);
  EXPECT_EQ(row->OptBool(2), std::nullopt);
  // Bool on NULL gives false, the same as a stored false, which is why OptBool is needed to tell
  // the two apart.
  EXPECT_FALSE(row->Bool(2));
  EXPECT_EQ(row->OptDouble(3), std::nullopt);
  // A non-null false yields an engaged optional holding false, not nullopt.
  EXPECT_EQ(row->OptBool(4), false);
  EXPECT_TRUE(row->Time(5).IsZero());  // the zero time survives the trip
}

// Each string holds something that array literal syntax treats specially: a comma, a quote, a
// backslash, the empty string, the word NULL, braces, or edge spaces. WITH ORDINALITY plus ORDER
// BY i keeps the array's order.
TEST_F(PoolTest, ArrayParameters) {
  std::vector<std::string> in = {"plain", "with,comma", "quote\"d", "back\\slash", "", "NULL", "{brace}", " sp "};
  auto rows = pool->Query(bg(), "SELECT x FROM unnest($1::text[]) WITH ORDINALITY AS u(x, i) ORDER BY i", {in});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // The element "NULL" must arrive as the four-letter text, not as a null element.
    EXPECT_FALSE((*rows)[i].IsNull(0));
    EXPECT_EQ((*rows)[i].Text(0), in[i]);
  }
  std::vector<int64_t> ids = {3, -1, 9007199254740993};
  auto sum = pool->QueryRow(bg(), "SELECT sum(x)::text, count(*) FROM unnest($1::bigint[]) x", {ids});
  ASSERT_TRUE(sum) << sum.error().Text();
  // 3 + (-1) + 9007199254740993 = 9007199254740995. The sum is cast to text so the digits are
  // compared exactly.
  EXPECT_EQ(sum->Text(0), "9007199254740995");
  // An empty vector binds an empty array, not NULL: its cardinality is 0.
  auto empty = pool->QueryRow(bg(), "SELECT cardinality($1::text[])", {std::vector<std::string>{}});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->Int64(0), 0);
}

TEST_F(PoolTest, ParametersAreNeverSpliced) {
  std::string evil = "x'); DROP TABLE t; --";
  // The text is bound as a parameter, so the table survives and the whole string becomes one key.
  ASSERT_TRUE(pool->Exec(bg(), "INSERT INTO t (k) VALUES ($1)", {evil}));
  EXPECT_EQ(keys(), std::vector<std::string>{evil});
}

// Readers throw logic_error on text they cannot parse, and out_of_range on a column or row index
// past the end.
TEST_F(PoolTest, RowsColumnsAndMisuse) {
  auto rows = pool->Query(bg(), "SELECT 1 AS one, 'a' AS letter");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->Columns(), 2u);
  EXPECT_EQ(rows->ColumnName(1), "letter");
  Row r = (*rows)[0];
  EXPECT_EQ(r.ColumnName(0), "one");
  EXPECT_EQ(r.ColumnIndex("letter"), 1u);
  // An unknown column name gives nullopt rather than throwing.
  EXPECT_EQ(r.ColumnIndex("nope"), std::nullopt);
  EXPECT_THROW(r.Int64(1), std::logic_error);   // "a" is no integer
  EXPECT_THROW(r.Bool(0), std::logic_error);    // "1" is no boolean
  EXPECT_THROW(r.Text(2), std::out_of_range);
  EXPECT_THROW((*rows)[1], std::out_of_range);
  // A row outlives the Rows it came from.
  Row kept;
  {
    auto tmp = pool->Query(bg(), "SELECT 'still here'");
    ASSERT_TRUE(tmp);
    // tmp and its Rows end at the close brace, yet kept still reads its value, so a Row keeps its
    // data alive on its own.
    kept = (*tmp)[0];
  }
  EXPECT_EQ(kept.Text(0), "still here");
}

TEST_F(PoolTest, ExecCountsAndQueryRowEmpty) {
  // Exec returns the affected row count: generate_series gives 3 inserted rows, k1 to k3.
  auto n = pool->Exec(bg(), "INSERT INTO t (k) SELECT 'k' || g FROM generate_series(1, 3) g");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  // Of k1, k2 and k3, all but k1 match, so 2 rows are updated.
  auto u = pool->Exec(bg(), "UPDATE t SET n = n + 1 WHERE k <> $1", {"k1"});
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(*u, 2);
  auto ddl = pool->Exec(bg(), "CREATE TEMP TABLE tmp1 (a int)");
  ASSERT_TRUE(ddl);
  // A DDL statement reports 0 affected rows.
  EXPECT_EQ(*ddl, 0);
  auto none = pool->QueryRow(bg(), "SELECT k FROM t WHERE k = $1", {"missing"});
  ASSERT_FALSE(none);
  // QueryRow treats an empty result as an error of kind kNoRows, not as success.
  EXPECT_TRUE(none.error().Is(kNoRows));
  EXPECT_EQ(none.error().Text(), "no rows in result set");
}

// ---- errors ----

TEST_F(PoolTest, DatabaseErrorsCarryTextAndKind) {
  ASSERT_TRUE(pool->Exec(bg(), "CREATE TABLE parent (id INT PRIMARY KEY)"));
  ASSERT_TRUE(pool->Exec(bg(), "CREATE TABLE child (p INT REFERENCES parent (id), v INT CHECK (v > 0))"));
  // The 'dup' row makes the first case below hit the primary key.
  ASSERT_TRUE(pool->Exec(bg(), "INSERT INTO t (k) VALUES ('dup')"));
  struct Case {
    std::string sql;
    std::string text;
    // nullptr means none of the four constraint kinds may match this error.
    const ErrorKind* kind;
  };
  // Error text has the form "ERROR: <server message> (SQLSTATE <code>)". Syntax and division
  // errors carry no constraint kind.
  const Case cases[] = {
      {"INSERT INTO t (k) VALUES ('dup')",
       "ERROR: duplicate key value violates unique constraint \"t_pkey\" (SQLSTATE 23505)", &kUniqueViolation},
      {"INSERT INTO child (p, v) VALUES (7, 1)",
       "ERROR: insert or update on table \"child\" violates foreign key constraint \"child_p_fkey\" (SQLSTATE 23503)",
       &kForeignKeyViolation},
      {"INSERT INTO child (p, v) VALUES (NULL, 0)",
       "ERROR: new row for relation \"child\" violates check constraint \"child_v_check\" (SQLSTATE 23514)",
       &kCheckViolation},
      {"INSERT INTO t (k) VALUES (NULL)",
       "ERROR: null value in column \"k\" of relation \"t\" violates not-null constraint (SQLSTATE 23502)",
       &kNotNullViolation},
      {"SELEC 1", "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)", nullptr},
      {"SELECT 1/0", "ERROR: division by zero (SQLSTATE 22012)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pool->Exec(bg(), c.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    // Every error is tested against all four kinds, so exactly the expected kind matches and no
    // other does.
    for (const ErrorKind* k : {&kUniqueViolation, &kForeignKeyViolation, &kCheckViolation, &kNotNullViolation}) {
      EXPECT_EQ(r.error().Is(*k), k == c.kind) << k->text;
    }
  }
  // Statement errors leave the connection usable.
  EXPECT_EQ(pool->Stats().Open, 1u);
  // Only the 'dup' row from setup exists: none of the six failing statements left a row.
  EXPECT_EQ(count(), 1);
}

TEST_F(PoolTest, NoticesAreNotPrinted) {
  ::testing::internal::CaptureStderr();
  auto r = pool->Exec(bg(), "DO $$ BEGIN RAISE NOTICE 'hello notice'; RAISE WARNING 'hello warning'; END $$");
  auto r2 = pool->Exec(bg(), "CREATE TABLE IF NOT EXISTS t (k TEXT)");  // NOTICE: relation exists
  // Capture ends before any ASSERT, so an early return cannot leave stderr captured. One NOTICE
  // and one WARNING came from the DO block, and a NOTICE from the existing table; none may be
  // printed.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(err, "");
}

// ---- contexts ----

TEST_F(PoolTest, DeadlineCancelsRunningStatement) {
  // A 200 ms deadline against a 10 s sleep, so only the deadline can end this call.
  Context ctx = Context::WithTimeout(bg(), milliseconds(200));
  auto r = pool->Query(ctx, "SELECT pg_sleep(10)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  // The connection was discarded, and the server was told to stop.
  EXPECT_EQ(pool->Stats().Open, 0u);
  // Server-side cancellation is not instant, so this polls up to 100 times at 50 ms (about 5 s)
  // until no active backend runs the sleep.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    auto n = pool->QueryRow(bg(),
                            "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(10)' "
                            "AND state = 'active'");
    ASSERT_TRUE(n) << n.error().Text();
    gone = n->Int64(0) == 0;
    if (!gone) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

TEST_F(PoolTest, CancelFromAnotherThread) {
  Context ctx = Context::WithCancel(bg());
  // The lambda holds a copy of ctx, and its Cancel ends the Exec on the main thread, so copies
  // share one cancellation state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  auto r = pool->Exec(ctx, "SELECT pg_sleep(10)");
  // Joined before any ASSERT can return early, because destroying a joinable std::thread calls
  // std::terminate.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Text();
  // Later calls work on a fresh connection.
  EXPECT_TRUE(pool->Exec(bg(), "SELECT 1"));
}

TEST_F(PoolTest, EndedContextRunsNothing) {
  Context ctx = Context::WithCancel(bg());
  ctx.Cancel();
  // The context has ended before the call, so Exec fails with kCanceled and the insert never
  // reaches the server; count() confirms 0 rows.
  auto r = pool->Exec(ctx, "INSERT INTO t (k) VALUES ('never')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_EQ(count(), 0);
}

TEST(Pool, WaitingForAConnectionHonoursDeadline) {
  testing::TestDatabase db;
  // With one connection, the holder below keeps the pool empty for as long as it waits.
  auto pool = Open(bg(), db.DSN() + " pool_max_conns=1");
  ASSERT_TRUE(pool) << pool.error().Text();
  std::promise<void> holding, release;
  auto holder = std::async(std::launch::async, [&] {
    return (*pool)->WithConn(bg(), [&](Conn&) -> Status {
      holding.set_value();
      release.get_future().wait();
      return Ok();
    });
  });
  // Waiting here makes sure the only connection is taken before the timed Exec starts.
  holding.get_future().wait();
  // This call can only wait for a connection, and its 150 ms deadline ends that wait.
  auto r = (*pool)->Exec(Context::WithTimeout(bg(), milliseconds(150)), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Text();
  release.set_value();
  ASSERT_TRUE(holder.get());
  EXPECT_TRUE((*pool)->Exec(bg(), "SELECT 1"));
  // The timed-out waiter left the pool intact: the single connection is reused and stays the only
  // one open.
  EXPECT_EQ((*pool)->Stats().Open, 1u);
}

TEST_F(PoolTest, StatementWaitingOnALockEndsAtTheDeadline) {
  std::promise<void> locked, release;
  auto holder = std::async(std::launch::async, [&] {
    // The holder takes the table lock inside a transaction on a second connection, and holds it
    // until release is set.
    return pool->Tx(bg(), [&](Conn& c) -> Status {
      auto r = c.Exec(bg(), "LOCK TABLE t IN ACCESS EXCLUSIVE MODE");
      locked.set_value();
      release.get_future().wait();
      return r ? Ok() : Fail(r.error());
    });
  });
  locked.get_future().wait();
  // The INSERT blocks on the server behind the ACCESS EXCLUSIVE lock, so the 300 ms deadline is
  // what ends it.
  auto r = pool->Exec(Context::WithTimeout(bg(), milliseconds(300)), "INSERT INTO t (k) VALUES ('blocked')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Text();
  // The server stopped waiting too: no statement is left queued on the lock.
  bool gone = false;
  // Polls up to about 5 s for the blocked backend to leave the lock queue, because the server
  // drops it asynchronously.
  for (int i = 0; i < 100 && !gone; ++i) {
    auto n = pool->QueryRow(bg(), "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
    ASSERT_TRUE(n) << n.error().Text();
    gone = n->Int64(0) == 0;
    if (!gone) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(gone);
  release.set_value();
  ASSERT_TRUE(holder.get());
  // Even after the lock is released, 'blocked' was never inserted: the timed-out statement did not
  // run later.
  EXPECT_EQ(count(), 0);
}

// A server that hangs instead of refusing (frozen with SIGSTOP): statements
// on open connections, new connections and transactions all end with the
// caller's deadline, and the pool works again once the server moves.
TEST(Pool, AServerThatHangsHoldsNoCallerPastItsDeadline) {
  testing::PostgresServer server;
  // A server of the test's own, so Pause and Resume can freeze and wake it; the pool may open two
  // connections.
  auto pool = Open(bg(), server.DSN() + " pool_max_conns=2");
  ASSERT_TRUE(pool) << pool.error().Text();
  // One successful call leaves exactly one idle connection for the first case below.
  ASSERT_TRUE((*pool)->Exec(bg(), "SELECT 1"));  // one idle connection
  server.Pause();
  struct Case {
    const char* name;
    std::function<Status(const Context&)> call;
  };
  // The first two cases make the same call. After a deadline the pool drops that connection
  // (DeadlineCancelsRunningStatement checks this), so the second Ping must open a new one.
  const std::vector<Case> cases = {
      {"statement on the idle connection", [&](const Context& c) { return (*pool)->Ping(c); }},
      {"new connection", [&](const Context& c) { return (*pool)->Ping(c); }},
      {"transaction",
       [&](const Context& c) { return (*pool)->Tx(c, [&](Conn& conn) -> Status { return conn.ExecScript(c, "SELECT 1"); }); }},
      {"pipeline",
       [&](const Context& c) -> Status {
         // Pipeline can fail outright or report a statement failure through FailedAt and Err; both
         // are folded into one Status.
         auto r = (*pool)->Pipeline(c, {Statement{"SELECT 1", {}}});
         if (!r) return Fail(r.error());
         if (r->FailedAt) return Fail(r->Err);
         return Ok();
       }},
  };
  for (const auto& tc : cases) {
    // Each case gets a fresh 300 ms deadline, so one slow case cannot eat into the next.
    auto st = tc.call(Context::WithTimeout(bg(), milliseconds(300)));
    ASSERT_FALSE(st) << tc.name;
    EXPECT_TRUE(st.error().Is(kDeadlineExceeded)) << tc.name << ": " << st.error().Text();
  }
  // Callers that give up while others wait for a connection fare the same.
  std::vector<std::future<Status>> many;
  // Eight callers share a pool of two, so most of them wait for a connection; each must still end
  // at its own deadline.
  for (int i = 0; i < 8; ++i)
    many.push_back(std::async(std::launch::async, [&] { return (*pool)->Ping(Context::WithTimeout(bg(), milliseconds(300))); }));
  for (auto& f : many) {
    auto st = f.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kDeadlineExceeded)) << st.error().Text();
  }
  server.Resume();
  // up starts as a failure so the loop runs at least once. It retries up to 50 times, 100 ms
  // apart, while the resumed server recovers.
  Status up = Fail(Error("not tried"));
  for (int i = 0; i < 50 && !up; ++i) {
    up = (*pool)->Ping(Context::WithTimeout(bg(), std::chrono::seconds(5)));
    if (!up) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(up) << up.error().Text();
}

// ---- concurrency and connection handling ----

TEST(Pool, ManyThreadsShareABoundedPool) {
  testing::TestDatabase db;
  // The application_name tags this pool's backends, so the server-side count below counts only
  // them.
  auto pool = Open(bg(), db.DSN() + " pool_max_conns=4 application_name=pooltest");
  ASSERT_TRUE(pool) << pool.error().Text();
  std::atomic<int> wrong{0}, failed{0};
  std::atomic<size_t> maxOpen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread asks for t*1000+i, unique because i < 1000; for example t=3, i=7 gives 3007,
        // so results mixed up between threads show as wrong.
        auto r = (*pool)->QueryRow(bg(), "SELECT $1::int * 1000 + $2::int", {t, i});
        if (!r) ++failed;
        else if (r->Int64(0) != t * 1000 + i) ++wrong;
        size_t open = (*pool)->Stats().Open;
        size_t seen = maxOpen.load();
        // Keeps the largest Open seen: on failure compare_exchange_weak reloads seen, and the loop
        // stops once open is no longer larger.
        while (open > seen && !maxOpen.compare_exchange_weak(seen, open)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(maxOpen.load(), 4u);
  // The server-side count of tagged backends must also stay between 1 and 4.
  auto backends = (*pool)->QueryRow(bg(), "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pooltest'");
  ASSERT_TRUE(backends);
  EXPECT_LE(backends->Int64(0), 4);
  EXPECT_GE(backends->Int64(0), 1);
}

TEST(Pool, ReusesConnectionsWithinTheirLifetime) {
  testing::TestDatabase db;
  auto pid = [](Pool& p) {
    auto r = p.QueryRow(bg(), "SELECT pg_backend_pid()");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Int64(0) : -1;
  };
  // The pool is built from the parsed config directly, so MaxConnLifetime can be changed before it
  // is created.
  auto cfg = detail::parseConnString(db.DSN());
  ASSERT_TRUE(cfg);
  auto kept = detail::newPool(*cfg);
  ASSERT_TRUE(kept);
  // Two calls in a row get the same backend pid, so the released connection is reused.
  EXPECT_EQ(pid(**kept), pid(**kept));

  // A zero lifetime expires each connection when it is released, so the two calls see different
  // backends and none stays open.
  cfg->MaxConnLifetime = std::chrono::nanoseconds(0);
  auto expiring = detail::newPool(*cfg);
  ASSERT_TRUE(expiring);
  EXPECT_NE(pid(**expiring), pid(**expiring));
  EXPECT_EQ((*expiring)->Stats().Open, 0u);
}

TEST(Pool, ClosedPoolRefuses) {
  testing::TestDatabase db;
  auto pool = Open(bg(), db.DSN());
  ASSERT_TRUE(pool);
  (*pool)->Close();
  (*pool)->Close();  // idempotent
  // A closed pool rejects calls with kPoolClosed and keeps no open connections.
  auto r = (*pool)->Exec(bg(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kPoolClosed));
  EXPECT_EQ((*pool)->Stats().Open, 0u);
}

TEST(Pool, RecoversAfterServerRestart) {
  testing::PostgresServer server;
  auto pool = Open(bg(), server.DSN() + " pool_max_conns=3");
  ASSERT_TRUE(pool) << pool.error().Text();
  // Fill the pool with idle connections that the restart will break.
  std::vector<std::future<Status>> holders;
  std::promise<void> go;
  std::shared_future<void> goF = go.get_future().share();
  // All three WithConn calls block on goF while holding their connections, so the pool must open
  // three distinct connections.
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::async(std::launch::async, [&] {
      return (*pool)->WithConn(bg(), [&](Conn& c) -> Status {
        goF.wait();
        auto r = c.Exec(bg(), "SELECT 1");
        return r ? Ok() : Fail(r.error());
      });
    }));
  }
  go.set_value();
  // Once all three return, the pool holds three idle connections that the restart will break.
  for (auto& h : holders) ASSERT_TRUE(h.get());

  server.Stop();
  // With the server down, the call fails with a connection error well before its 10 s deadline.
  auto down = (*pool)->Exec(Context::WithTimeout(bg(), std::chrono::seconds(10)), "SELECT 1");
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().Is(kDeadlineExceeded)) << down.error().Text();

  server.Start();
  // Five calls, more than the three broken idle connections, and every one must still succeed.
  for (int i = 0; i < 5; ++i) {
    auto up = (*pool)->QueryRow(bg(), "SELECT 40 + 2");
    ASSERT_TRUE(up) << "call " << i << ": " << up.error().Text();
    EXPECT_EQ(up->Int64(0), 42);
  }
}

// ---- transactions ----

TEST_F(PoolTest, TxCommitsOrRollsBack) {
  // Tx commits when the callback returns Ok, so both keys persist.
  ASSERT_TRUE(pool->Tx(bg(), [](Conn& c) -> Status {
    for (const char* k : {"a", "b"}) {
      if (auto r = c.Exec(bg(), "INSERT INTO t (k) VALUES ($1)", {k}); !r) return Fail(r.error());
    }
    return Ok();
  }));
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));

  // A failing Status from the callback rolls back 'c', and Tx returns that same error.
  auto st = pool->Tx(bg(), [](Conn& c) -> Status {
    if (auto r = c.Exec(bg(), "INSERT INTO t (k) VALUES ('c')"); !r) return Fail(r.error());
    return Failf("changed my mind");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "changed my mind");
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));

  // A failed statement whose error is ignored still cannot commit.
  st = pool->Tx(bg(), [](Conn& c) -> Status {
    (void)c.Exec(bg(), "INSERT INTO t (k) VALUES ('d')");
    (void)c.Exec(bg(), "INSERT INTO t (k) VALUES ('a')");
    // The ignored duplicate 'a' aborted the transaction on the server, so the COMMIT rolls back
    // 'd' too, and Tx reports that.
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "commit unexpectedly resulted in rollback");
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));

  // An exception from the callback leaves Tx unchanged and still rolls back 'e'.
  EXPECT_THROW((void)pool->Tx(bg(),
                              [](Conn& c) -> Status {
                                (void)c.Exec(bg(), "INSERT INTO t (k) VALUES ('e')");
                                throw std::runtime_error("bug");
                              }),
               std::runtime_error);
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(count(), 2);  // and the pool still works
}

// ---- pipelines ----

TEST_F(PoolTest, PipelineStopsAtFirstFailureKeepingEarlierWork) {
  std::vector<Statement> stmts = {
      {"INSERT INTO t (k) VALUES ($1)", {"one"}},
      {"INSERT INTO t (k) VALUES ($1)", {"one"}},  // duplicate
      {"INSERT INTO t (k) VALUES ($1)", {"three"}},
      {"INSERT INTO t (k) VALUES ($1)", {"four"}},
  };
  // No implicit transaction wraps the pipeline: statement 0 stays committed, and statements 2 and
  // 3 never run.
  auto res = pool->Pipeline(bg(), stmts);
  ASSERT_TRUE(res) << res.error().Text();
  // FailedAt is the index of the failing statement, and Results holds only the statements before
  // it.
  ASSERT_EQ(res->FailedAt, 1u);
  EXPECT_TRUE(res->Err.Is(kUniqueViolation));
  EXPECT_EQ(res->Err.Text(), "ERROR: duplicate key value violates unique constraint \"t_pkey\" (SQLSTATE 23505)");
  ASSERT_EQ(res->Results.size(), 1u);
  EXPECT_EQ(res->Results[0].Affected(), 1);
  EXPECT_EQ(keys(), std::vector<std::string>{"one"});
}

TEST_F(PoolTest, PipelineRunsInOrderWithResults) {
  auto res = pool->Pipeline(bg(), {
                                       {"INSERT INTO t (k, n) VALUES ($1, $2)", {"a", 5}},
                                       {"UPDATE t SET n = n * 2 WHERE k = $1", {"a"}},
                                       {"SELECT n, k FROM t WHERE k = $1", {"a"}},
                                       {"SELECT count(*) FROM t", {}},
                                   });
  ASSERT_TRUE(res) << res.error().Text();
  // FailedAt is empty and Err is empty when every statement succeeds.
  EXPECT_FALSE(res->FailedAt);
  EXPECT_TRUE(res->Err.Empty());
  ASSERT_EQ(res->Results.size(), 4u);
  EXPECT_EQ(res->Results[1].Affected(), 1);
  ASSERT_EQ(res->Results[2].Size(), 1u);
  // The UPDATE doubled 5, so the SELECT reads 10; results come back in statement order.
  EXPECT_EQ(res->Results[2][0].Int64(0), 10);
  EXPECT_EQ(res->Results[3][0].Int64(0), 1);
}

TEST_F(PoolTest, PipelineHonoursItsOwnTransactionBlocks) {
  // BEGIN through COMMIT sent in the pipeline makes the two inserts one transaction.
  auto ok = pool->Pipeline(bg(), {
                                      {"BEGIN", {}},
                                      {"INSERT INTO t (k) VALUES ('p')", {}},
                                      {"INSERT INTO t (k) VALUES ('q')", {}},
                                      {"COMMIT", {}},
                                  });
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_FALSE(ok->FailedAt);
  EXPECT_EQ(ok->Results.size(), 4u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"p", "q"}));

  // A failure inside the block takes the whole block back.
  auto bad = pool->Pipeline(bg(), {
                                       {"START TRANSACTION", {}},
                                       {"INSERT INTO t (k) VALUES ('r')", {}},
                                       {"INSERT INTO t (k) VALUES ('p')", {}},
                                       {"COMMIT", {}},
                                       {"INSERT INTO t (k) VALUES ('s')", {}},
                                   });
  ASSERT_TRUE(bad) << bad.error().Text();
  // The duplicate 'p' at index 2 fails, so Results holds START and the 'r' insert. 'r' rolls back
  // with the block, and 's' after COMMIT never runs.
  EXPECT_EQ(bad->FailedAt, 2u);
  EXPECT_EQ(bad->Results.size(), 2u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"p", "q"}));

  // A block left open is not committed, and the connection is clean again.
  auto open = pool->Pipeline(bg(), {{"BEGIN", {}}, {"INSERT INTO t (k) VALUES ('u')", {}}});
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_FALSE(open->FailedAt);
  EXPECT_EQ(keys(), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(pool->Stats().Idle, 1u);  // kept, so back outside any transaction
  auto stuck = pool->QueryRow(bg(),
                              "SELECT count(*) FROM pg_stat_activity "
                              "WHERE datname = current_database() AND state LIKE 'idle in transaction%'");
  ASSERT_TRUE(stuck) << stuck.error().Text();
  EXPECT_EQ(stuck->Int64(0), 0);
}

TEST_F(PoolTest, PipelineDeadline) {
  // The sleep at index 1 hits the 200 ms deadline. 'before' stays committed and 'after' must never
  // run.
  auto res = pool->Pipeline(Context::WithTimeout(bg(), milliseconds(200)),
                            {{"INSERT INTO t (k) VALUES ('before')", {}},
                             {"SELECT pg_sleep(10)", {}},
                             {"INSERT INTO t (k) VALUES ('after')", {}}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->FailedAt, 1u);
  EXPECT_TRUE(res->Err.Is(kDeadlineExceeded)) << res->Err.Text();
  EXPECT_EQ(res->Results.size(), 1u);
  // Once the server has given up the sleep, the rest of the pipeline must
  // not have run.
  bool gone = false;
  // Polls up to about 5 s until the sleep leaves pg_stat_activity, before checking the table.
  for (int i = 0; i < 100 && !gone; ++i) {
    auto n = pool->QueryRow(bg(), "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(10)'");
    ASSERT_TRUE(n) << n.error().Text();
    gone = n->Int64(0) == 0;
    if (!gone) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(keys(), std::vector<std::string>{"before"});
}

TEST_F(PoolTest, EmptyPipeline) {
  // An empty span succeeds with no results and no failure.
  auto res = pool->Pipeline(bg(), std::span<const Statement>{});
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Results.empty());
  EXPECT_FALSE(res->FailedAt);
}

// Leading spaces and SQL comments are skipped, and case is ignored. BEGIN or START TRANSACTION
// open a block; COMMIT, END, ROLLBACK, ABORT and PREPARE TRANSACTION close one; savepoint commands
// and COMMIT PREPARED are Other. Words inside a string literal, in a table name, or an empty
// statement give None.
TEST(ClassifyStatement, FirstWordsDecide) {
  using detail::TxControl;
  struct Case {
    const char* sql;
    TxControl want;
  };
  const Case cases[] = {
      {"BEGIN", TxControl::Begin},
      {"  begin isolation level serializable", TxControl::Begin},
      {"-- note\nSTART TRANSACTION", TxControl::Begin},
      {"/* x */ commit", TxControl::End},
      {"END", TxControl::End},
      {"rollback", TxControl::End},
      {"ABORT", TxControl::End},
      {"PREPARE TRANSACTION 'x'", TxControl::End},
      {"ROLLBACK TO SAVEPOINT a", TxControl::Other},
      {"COMMIT PREPARED 'x'", TxControl::Other},
      {"SAVEPOINT a", TxControl::Other},
      {"RELEASE a", TxControl::Other},
      {"PREPARE q AS SELECT 1", TxControl::None},
      {"SELECT 'BEGIN'", TxControl::None},
      {"INSERT INTO beginnings VALUES (1)", TxControl::None},
      {"", TxControl::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::classifyStatement(c.sql), c.want) << c.sql;
  }
}

}  // namespace
}  // namespace orvane::database
